// The desktop shell: plug-in assembly, setup and its own commands.
#include "desktop/shell/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "desktop/context/catalog.h"
#include "desktop/runtime/files.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

// Holds free functions of the shell that mostly stand alone: picking file arguments, deciding
// which URLs a webview may open, turning event payloads into JSON, and dealing with an old vault
// folder at start. The navigation functions share one parser, so the decision and the logged
// scheme rest on the same reading of a URL. The migration part sweeps leftovers, then sorts the
// legacy folder into absent, empty, unrecognized or real, and hands only a real one to
// migrate_legacy_vault_layout. Its failures come back in the returned result.
constexpr std::string_view kShellTarget = "zuvo_desktop_lib";

std::vector<fs::path> plain_file_candidates(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<fs::path> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] == '-') continue;
    fs::path p(args[i]);
    // With an empty cwd a relative path stays relative, so the check below resolves it against the
    // process's own working folder.
    if (p.is_relative() && !cwd.empty()) p = cwd / p;
    std::error_code ec;
    // The error_code form makes a missing or unreadable path count as no file instead of throwing.
    // Links are followed, so a link to a regular file is kept.
    if (fs::is_regular_file(p, ec)) out.push_back(p);
  }
  return out;
}

std::shared_ptr<TorRoutingGate> new_tor_routing_gate() { return net::new_tor_gate(); }

std::shared_ptr<TorRoutingGate> installed_tor_routing_gate() { return net::installed_tor_gate(); }

// ---- navigation ----

namespace {

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint32_t> port;
  bool has_host = false;
};

ParsedUrl parse_url(std::string_view url) {
  ParsedUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return u;
  u.scheme = std::string(url.substr(0, colon));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 address is full of colons, so the authority is kept whole as the host, with
  // any port text after it.
  if (!authority.starts_with('[')) {
    if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      std::string_view port = authority.substr(pc + 1);
      if (!port.empty()) {
        std::uint32_t p = 0;
        for (char c : port) {
          // Testing p before the multiplication keeps it at or below 655359, so it cannot
          // overflow. A bad port returns while host is still empty, which makes
          // navigation_decision refuse an http URL.
          if (c < '0' || c > '9' || p > 65535) return u;
          p = p * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (p > 65535) return u;
        u.port = p;
      }
    }
  }
  u.host = std::string(host);
  u.has_host = true;
  if (u.scheme == "http" || u.scheme == "https") {
    for (auto& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((u.scheme == "http" && u.port == 80u) || (u.scheme == "https" && u.port == 443u))
      u.port.reset();
  }
  return u;
}

}  // namespace

// An allow list: whatever matches no branch is refused, including text without a colon, whose
// scheme is empty.
bool navigation_decision(std::string_view url) {
  ParsedUrl u = parse_url(url);
  // The scheme alone decides here; host and port are not looked at.
  if (u.scheme == "attachment") return true;
  if (u.scheme == kAssetScheme) return u.host == "localhost" && !u.port;
  if (u.scheme == "http" || u.scheme == "https") {
    const std::string asset_host = std::string(kAssetScheme) + ".localhost";
    // The whole host must be equal, so "attachment.localhost.example.com" is refused.
    if (u.host != asset_host && u.host != "attachment.localhost") return false;
    return !u.port;
  }
  return false;
}

// Answers with a name from a fixed set, so the log line in navigation_guard carries no free text
// from the URL. An unlisted scheme such as "ftp" becomes "other".
std::string classify_navigation_scheme(std::string_view url) {
  ParsedUrl u = parse_url(url);
  for (std::string_view s : {"http", "https", "file", "data", "blob", "javascript", "about",
                             "attachment", "zuvo"})
    if (u.scheme == s) return u.scheme;
  if (u.scheme == kAssetScheme) return u.scheme;
  return "other";
}

bool navigation_guard(const std::string& webview, const std::string& url) {
  if (navigation_decision(url)) return true;
  log_event(LogLevel::Warn, "zuvo_desktop_lib::navigation", "webview navigation refused by policy",
            {{"stage", "navigation_denied"}, {"scheme", classify_navigation_scheme(url)},
             {"webview", webview}});
  return false;
}

// ---- events ----

Json event_payload_json(const EventPayload& payload) {
  // std::visit needs a call that fits each alternative of EventPayload, so a new alternative has
  // to be handled here too.
  struct Visit {
    Json operator()(std::monostate) const { return Json(nullptr); }
    Json operator()(std::uint32_t n) const { return Json(n); }
    Json operator()(const std::string& s) const { return Json(s); }
    Json operator()(const std::vector<std::string>& l) const { return Json(l); }
    Json operator()(const ProgressPayload& p) const {
      Json o = Json::object();
      o["done"] = p.done;
      o["total"] = p.total;
      // The phase is a view; copying it lets the JSON outlive the text it points to.
      o["phase"] = std::string(p.phase);
      return o;
    }
  };
  return std::visit(Visit{}, payload);
}

std::optional<EventPayload> sync_changed_payload(std::uint64_t change_count,
                                                 const std::vector<std::string>& changed,
                                                 std::uint64_t further_count) {
  if (change_count == 0 && further_count == 0) return std::nullopt;
  // The list is sent only when it is complete. With further_count above zero the receiver gets
  // just the number: a count of 500 with 400 further gives 500.
  if (!changed.empty() && further_count == 0) return EventPayload(changed);
  return EventPayload(static_cast<std::uint32_t>(change_count & 0xffffffffu));
}

// ---- legacy vault folder ----

namespace {
bool ignorable_name(const std::string& n) {
  return n == "desktop.ini" || n == ".DS_Store" || n == "Thumbs.db";
}
constexpr std::string_view kMigrationTarget = "zuvo_desktop_lib::vault_migration";
}  // namespace

// Walks depth first and stops at the first real content. Nested empty folders count as empty.
// Links are not followed, so one counts as content unless its name is ignorable.
Result<bool, std::error_code> tree_is_effectively_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (st.type() == fs::file_type::directory) {
      bool empty = TRY(tree_is_effectively_empty(it->path()));
      if (!empty) return false;
      continue;
    }
    const std::string name = it->path().filename().string();
    // A name that is not valid UTF-8 counts as content, which keeps the folder from being removed.
    if (!is_valid_utf8(name) || !ignorable_name(name)) return false;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so without
  // this check an unread rest would pass as empty.
  if (ec) return std::unexpected(ec);
  return true;
}

LegacyMigrationResult migrate_legacy_vault_dir(const fs::path& base) {
  const fs::path legacy = base / "vault";
  const fs::path vaults = base / "vaults";
  std::error_code ec;
  // Sweeps staging and trash folders of runs that ended early. Names match by prefix whatever
  // process made them, so no other process may be migrating in the same base. A missing vaults
  // folder just skips the loop.
  for (fs::directory_iterator it(vaults, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.starts_with(".migration-staging-") || name.starts_with(".migration-trash-")) {
      // A separate code, because ec steers the loop and one failed removal must not end the sweep.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  ec.clear();
  // Only a folder is a legacy vault; a file of that name causes nothing.
  auto st = fs::status(legacy, ec);
  // not_found is tested before ec, since a missing path may set ec too and is not a failure.
  if (st.type() == fs::file_type::not_found || (!ec && st.type() != fs::file_type::directory))
    return {LegacyMigrationOutcome::NoLegacyFolder, {}, {}, {}};
  if (ec) return {LegacyMigrationOutcome::Failed, ec, {}, ec.message()};
  auto empty = tree_is_effectively_empty(legacy);
  if (!empty) return {LegacyMigrationOutcome::Failed, empty.error(), {}, empty.error().message()};
  if (*empty) {
    log_event(LogLevel::Info, kMigrationTarget, "",
              {{"message", "legacy vault/ holds no content \xE2\x80\x94 removed; nothing migrated"},
               {"stage", "vault_migration_removed_empty_legacy"}});
    fs::remove_all(legacy, ec);
    if (ec) return {LegacyMigrationOutcome::Failed, ec, {}, ec.message()};
    return {LegacyMigrationOutcome::RemovedEmptyLegacy, {}, {}, {}};
  }
  auto artifacts = vault_artifacts_present(legacy);
  if (!artifacts) return {LegacyMigrationOutcome::Failed, artifacts.error(), {}, artifacts.error().message()};
  if (!*artifacts) {
    log_event(LogLevel::Warn, kMigrationTarget, "",
              {{"message", "legacy vault/ holds unrecognized content \xE2\x80\x94 left untouched"},
               {"stage", "vault_migration_skipped_unrecognized_legacy"}});
    // The folder stays in place, so the next start examines it again.
    return {LegacyMigrationOutcome::SkippedUnrecognizedLegacy, {}, {}, {}};
  }
  log_event(LogLevel::Info, kMigrationTarget, "",
            {{"message", "legacy vault/ present \xE2\x80\x94 migrating to vaults/<id>/ via staging"},
             {"stage", "vault_migration_begin"}});
  if (auto made = create_private_folders(vaults); !made)
    return {LegacyMigrationOutcome::Failed, made.error(), {}, made.error().message()};
  // Staging lies inside vaults so that the later rename to the final name stays within one folder.
  const fs::path staging = migration_staging_dir(vaults);
  auto moved = migrate_legacy_vault_layout(base, vaults, legacy, staging);
  if (!moved) {
    // The cleanup's own result is ignored; the error reported is the one from the migration.
    fs::remove_all(staging, ec);
    return {LegacyMigrationOutcome::Failed, moved.error().code, {}, moved.error().message};
  }
  return {LegacyMigrationOutcome::Migrated, {}, *moved, {}};
}

void on_focus_gained(App& app) {
  // An App without this state ignores the event.
  if (auto c = app.state<FocusCounter>()) c->value.fetch_add(1);
}

}  // namespace zuvo::desktop
