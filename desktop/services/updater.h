// The release updater: fetches the channel's manifest over HTTPS, compares
// its version with the running one, downloads the offered package into a
// private temporary file and verifies its minisign signature before anything
// else may use it. There is no installer on this platform: an install is
// refused before anything is fetched.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"<os>-<arch>":
// {"url", "signature"}}}, where "signature" is the Base64 of a ".minisig" text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "desktop/context/context.h"
#include "desktop/services/minisign.h"
#include "protocol/result.h"

namespace zuvo::desktop {

// A package larger than this is refused whatever the server announces.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxManifestBytes = 1ull << 20;

// Failures of the updater, by what went wrong.
enum class UpdaterErrorKind {
  EmptyEndpoints,         // no endpoint configured
  UnsupportedArch,
  UnsupportedOs,
  Io,                     // writing or reading the package file
  InvalidVersion,         // a version text that is not semantic versioning
  ManifestJson,           // the manifest is not valid JSON of the expected shape
  ReleaseNotFound,        // no manifest could be fetched (status not 2xx)
  UrlParse,               // an address that does not parse
  Http,                   // the HTTP client failed (connection, TLS, timeout)
  Network,                // the package download failed
  BodyTooLarge,           // longer than announced or than the cap
  TargetNotFound,         // this platform is not in the manifest
  SignatureMismatch,      // the signature does not verify
  SignatureBase64,        // the signature is not valid Base64
  SignatureNotUtf8,
  TempDir,                // no private temporary folder
  InsecureTransport,      // an address that is not HTTPS
  SignedVersionMismatch,  // the signed version differs from the announced one
  InstallUnsupported,     // no installer exists on this platform
};
std::string_view updater_error_name(UpdaterErrorKind kind);

struct UpdaterError {
  UpdaterErrorKind kind;
  std::string detail;
  std::error_code io;  // for Io
};

struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the ".minisig" text
};

// A downloaded and verified package in a 0600 file inside a 0700 folder;
// both are removed when this goes.
class DownloadedPackage {
 public:
  DownloadedPackage() = default;
  DownloadedPackage(std::filesystem::path folder, std::filesystem::path file, std::uint64_t size);
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::filesystem::path& file() const { return file_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class Updater;
  std::filesystem::path folder_, file_;
  std::uint64_t size_ = 0;
};

// Each received chunk: its length and the announced total, when known.
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;

// Hands a verified package to the platform's installer.
using PackageInstaller = std::function<Result<void, UpdaterError>(const DownloadedPackage& package)>;

struct UpdaterConfig {
  std::string endpoint;  // the manifest address (HTTPS)
  std::string pubkey;    // Base64 of a minisign public-key text
  bool require_signed_version = true;
  std::string current_version{kVersionText};
  std::optional<std::filesystem::path> ca_file;  // extra trust anchors (tests)
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
  long timeout_seconds = 300;
  PackageInstaller installer;  // none on this platform; tests give one
};

// "linux-x86_64" and the like; nullopt for an architecture no release serves.
std::optional<std::string> updater_target();
// -1, 0 or 1 by semantic-versioning precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

// The fetched manifest: the offered release for `target` when it is newer
// than `current`, nothing when it is not.
Result<std::optional<OfferedUpdate>, UpdaterError> read_release_manifest(std::string_view body,
                                                                       std::string_view target,
                                                                       const SemVer& current);

class Updater {
 public:
  static Result<Updater, UpdaterError> build(UpdaterConfig config);

  // nullopt: no newer release.
  Result<std::optional<OfferedUpdate>, UpdaterError> check() const;
  // Streams the package to a temporary file, then verifies it; `finished`
  // runs once the whole body has arrived, before the verification.
  Result<DownloadedPackage, UpdaterError> download(const OfferedUpdate& update, const ChunkCallback& on_chunk,
                                                   const FinishedCallback& finished) const;
  // Whether a package can be installed here. Where it cannot, install()
  // answers InstallUnsupported whatever the package, so a download is in vain.
  bool can_install() const { return static_cast<bool>(config_.installer); }
  Result<void, UpdaterError> install(DownloadedPackage package) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, std::string target, SemVer current)
      : config_(std::move(config)), key_(key), target_(std::move(target)), current_(std::move(current)) {}

  UpdaterConfig config_;
  MinisignPublicKey key_;
  std::string target_;
  SemVer current_;
};

}  // namespace zuvo::desktop
