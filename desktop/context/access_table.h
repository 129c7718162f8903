// Permission manifests of every plug-in and the command access table that
// the three window groups resolve to; checked before any plug-in sees a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/json/json.h"
#include "protocol/result.h"

namespace zuvo::desktop {

struct ManifestPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<Json> allowed_scope;
};

struct ManifestPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<ManifestPermissionSet> default_set;
  std::map<std::string, ManifestPermission> permissions;
  std::map<std::string, ManifestPermissionSet> permission_sets;
};

// What a permission reference reaches: commands and scope entries, each with
// the manifest key it belongs to.
struct Expansion {
  struct Command {
    std::string plugin_key;
    std::string name;
  };
  struct Scope {
    std::string plugin_key;
    Json entry;
  };
  std::vector<Command> allowed;
  std::vector<Command> denied;
  std::vector<Scope> global_scope;  // from permissions that name no command
};

class ManifestTable {
 public:
  static ManifestTable build();

  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  // Expands "key:identifier"; fails with a text when the reference does not resolve.
  Result<Expansion, std::string> expand(std::string_view reference) const;
  std::size_t permission_count() const;

 private:
  Result<void, std::string> expand_into(const std::string& key, const std::string& id,
                                        Expansion& out, int depth) const;
  std::map<std::string, PermissionManifest> manifests_;
};

enum class OriginKind { Local, Remote };

struct CallOrigin {
  OriginKind kind = OriginKind::Local;
  std::string url;  // the page address for a remote page
};

struct CommandGrant {
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  bool local = true;
  std::string remote_url_pattern;
  std::optional<std::uint64_t> scope_id;
};

struct AccessScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// '*' matches any run of characters; every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// "plugin:<key without core:>|<command>".
std::string command_identifier(std::string_view plugin_key, std::string_view command);

class CommandAccessTable {
 public:
  // The compiled table: "main", "note-*" and "pdf-export" resolved against
  // the manifests.
  static std::unique_ptr<CommandAccessTable> build(const ManifestTable& manifests);

  struct Admitted {
    std::vector<CommandGrant> grants;
    std::vector<Json> scopes;  // command scopes of the grants, then the plug-in's global scope
  };
  // Refusal text: "Command <id> not allowed by ACL".
  Result<Admitted, std::string> check(const std::string& identifier, const std::string& window,
                                      const std::string& webview, const CallOrigin& origin) const;

  // Adds a run-time capability document; refuses duplicates and unknown references.
  Result<void, std::string> add_capability(std::string_view document, const ManifestTable& manifests);

  std::size_t identifier_count() const;
  std::size_t grant_count() const;
  std::vector<std::string> identifiers() const;
  std::vector<CommandGrant> grants_of(const std::string& identifier) const;
  AccessScope command_scope(std::uint64_t id) const;
  AccessScope global_scope(const std::string& plugin_key) const;

 private:
  Result<void, std::string> add_group(const std::string& capability,
                                      const std::vector<std::string>& windows,
                                      const std::vector<std::string>& permissions,
                                      const ManifestTable& manifests,
                                      std::optional<std::uint64_t> open_path_scope);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CommandGrant>> allowed_;
  std::map<std::string, std::vector<CommandGrant>> denied_;
  std::map<std::uint64_t, AccessScope> command_scopes_;
  std::map<std::string, AccessScope> global_scopes_;
  std::set<std::string> capabilities_;
};

}  // namespace zuvo::desktop
