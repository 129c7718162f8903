// The generated application context: configuration, package information,
// permission manifests, the command access table, the asset provider and
// the default window icon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context/access_table.h"
#include "desktop/context/asset_table.h"
#include "desktop/context/release_version.h"
#include "desktop/context/window_icon.h"
#include "desktop/json/json.h"
#include "protocol/result.h"

namespace zuvo::desktop {

inline constexpr std::string_view kAppIdentifier = "quvant.desktop";
inline constexpr std::string_view kChannel = "nightly";
inline constexpr std::string_view kPlatform = "linux";
// Scheme serving the embedded assets, as "app://localhost/<path>".
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetOrigin = "app://localhost";

extern const std::string_view kContentSecurityPolicy;

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};
Result<SemVer, std::string> parse_semver(std::string_view text);

struct WindowDeclaration {
  std::string label = "main";
  std::string title = "Zuvo";
  std::string url = "index.html";
  double width = 1100, height = 720;
  double min_width = 880, min_height = 600;
  bool visible = false;
  bool create = true;
  bool drag_drop_enabled = false;
  bool content_protected = false;
};

struct AppConfig {
  std::string product_name = "Zuvo";
  std::string version{kVersionText};
  std::string identifier{kAppIdentifier};
  std::vector<WindowDeclaration> windows;
  std::string csp{kContentSecurityPolicy};
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  Json plugin_settings;
};

struct PackageInformation {
  std::string name = "Zuvo";
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name = "zuvo-desktop";
};

struct AppContext {
  AppConfig config;
  PackageInformation package;
  ManifestTable manifests;
  std::unique_ptr<CommandAccessTable> access;
  AssetProvider assets;
  std::optional<WindowIcon> default_icon;  // none when the resource did not load
};

// Fails (a fatal stop for the caller) when a constant does not parse.
Result<std::shared_ptr<AppContext>, std::string> build_generated_context(const AssetTable& assets);

// Runs the build on a thread with an 8 MiB stack and joins it.
Result<std::shared_ptr<AppContext>, std::string> build_context_on_big_stack(const AssetTable& assets);

}  // namespace zuvo::desktop
