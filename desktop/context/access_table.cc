// Plug-in permission manifests and the command access table.
#include "desktop/context/access_table.h"

#include <algorithm>

#include "desktop/context/catalog.h"

namespace zuvo::desktop {
namespace {

// Turns the plug-in catalogue into permission manifests, resolves permission references against
// them, and decides whether a window may run a command. ManifestTable::build makes the manifests,
// and expand walks their sets down to commands and scope entries. CommandAccessTable::build passes
// three fixed window groups through add_group, which files grants under identifiers such as
// "plugin:opener|open_url". check looks an identifier up there, denials first, and gathers the
// scopes of the matching grants. add_capability adds further groups at run time, so mutex_ guards
// the maps.
std::string hyphenate(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

struct OwnRule {
  std::string_view plugin;
  // Commands without a deny permission; "*" alone means none has one.
  std::vector<std::string_view> no_deny;
  std::vector<std::string_view> deny_only;  // when set, only these have one
};

const std::vector<OwnRule>& own_rules() {
  static const std::vector<OwnRule> rules = {
      {"importer", {"import_set_hold"}, {}},
      {"notes", {"note_image_export"}, {}},
      {"sync",
       {"sync_accept_beta_terms", "sync_beta_terms_accepted", "sync_person_list_invites",
        "sync_start_b2b_migration"},
       {}},
      {"vault-indices",
       {"vault_indices_block_anchors", "vault_indices_calendar_range",
        "vault_indices_calendar_series"},
       {}},
      {"vault-unlock", {"report_user_activity", "vault_list"}, {}},
      {"attachments",
       {},
       {"attachment_delete", "attachment_import", "catalog_list", "meeting_session_cancel",
        "meeting_session_start", "meeting_session_stop", "voice_record_cancel",
        "voice_record_start", "voice_record_stop"}},
      {"prefs",
       {},
       {"accept_mcp_read_request", "accept_mcp_write_request", "ai_provider_has_key",
        "device_platform", "dismiss_mcp_write_request", "export_view_manifest", "prefs_read",
        "read_view_manifest", "revoke_mcp_connection", "rewrite_mcp_folder_paths",
        "set_ai_provider", "set_ai_provider_consent", "set_ai_provider_key",
        "set_ai_provider_model", "set_archived_folders", "set_attachment_folders",
        "set_auto_tag_enabled", "set_chat_history_budget", "set_deliberate_folders",
        "set_developer_mode", "set_device_name", "set_folder_notes_enabled", "set_home_cards",
        "set_home_open_on_start", "set_mcp_connection_grant", "set_meeting_ai_prompt",
        "set_reminder_horizon_days", "set_reminder_show_text", "set_reminders_enabled",
        "set_ribbon_items", "set_ribbon_visible", "set_screen_capture_protection",
        "set_show_task_marker", "set_transcription_enabled", "set_view_approval",
        "vault_set_icon", "vault_set_label"}},
  };
  return rules;
}

// The first row for the plug-in decides, and a filled deny_only is used instead of no_deny. So
// note_image_export in notes gives false and note_read gives true, while in attachments only names
// listed in deny_only give true. A plug-in without a row has a deny permission for every command.
bool has_deny(std::string_view plugin, std::string_view command) {
  for (const auto& r : own_rules()) {
    if (r.plugin != plugin) continue;
    if (!r.deny_only.empty())
      return std::find(r.deny_only.begin(), r.deny_only.end(), command) != r.deny_only.end();
    return std::find(r.no_deny.begin(), r.no_deny.end(), command) == r.no_deny.end();
  }
  return true;
}

// This one allow identifier differs from the hyphenated command name: it drops the final "s". A
// reference has to use the same spelling, because expand_into looks identifiers up exactly.
std::string allow_id(std::string_view plugin, std::string_view command) {
  if (plugin == "attachments" && command == "attachment_set_folders")
    return "allow-attachment-set-folder";
  return "allow-" + hyphenate(command);
}

void add_pair(PermissionManifest& m, std::string_view command, bool deny) {
  std::string allow = "allow-" + hyphenate(command);
  m.permissions[allow] = {allow, {std::string(command)}, {}, {}};
  if (deny) {
    std::string d = "deny-" + hyphenate(command);
    m.permissions[d] = {d, {}, {std::string(command)}, {}};
  }
}

ManifestPermissionSet make_set(std::string id, std::vector<std::string> members) {
  return {std::move(id), "", std::move(members)};
}

std::vector<std::string> allow_ids(std::initializer_list<std::string_view> commands) {
  std::vector<std::string> out;
  for (auto c : commands) out.push_back("allow-" + hyphenate(c));
  return out;
}

// Each command gets an allow and a deny permission, but only the defaults enter the default set.
// The defaults must be a subset of the commands, or expanding the set fails on the missing
// permission.
PermissionManifest framework_manifest(std::vector<std::string_view> commands,
                                      std::vector<std::string_view> defaults) {
  PermissionManifest m;
  for (auto c : commands) add_pair(m, c, true);
  ManifestPermissionSet set = make_set("default", {});
  for (auto d : defaults) set.members.push_back("allow-" + hyphenate(d));
  // Set even when there are no defaults: an empty set expands to nothing, while an absent one is
  // an error in expand_into. The core modules without commands rely on this.
  m.default_set = set;
  return m;
}

// Used as part of the core:window command list and as its whole default set. It is filled during
// static initialisation, so ManifestTable::build must not run from a static initialiser in another
// source file, where it may still be empty.
const std::vector<std::string_view> kWindowQueries = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};

}  // namespace

// The catalogue loop has to come first: it assigns whole manifests, and the named sets below are
// then added to them through operator[]. Run the other way round, the loop would overwrite those
// sets.
ManifestTable ManifestTable::build() {
  ManifestTable t;
  for (const auto& p : plugin_catalog()) {
    if (p.framework || p.commands.empty()) continue;
    PermissionManifest m;
    ManifestPermissionSet def = make_set("default", {});
    for (auto c : p.commands) {
      std::string allow = allow_id(p.name, c);
      m.permissions[allow] = {allow, {std::string(c)}, {}, {}};
      if (has_deny(p.name, c)) {
        std::string d = "deny-" + hyphenate(c);
        m.permissions[d] = {d, {}, {std::string(c)}, {}};
      }
      def.members.push_back(allow);
    }
    if (p.name == "pdf-export") def.members = {"allow-pdf-export-render"};
    // local-inference keeps its single permissions but has no default set, so the reference
    // local-inference:default is an error.
    if (p.name != "local-inference") m.default_set = def;
    t.manifests_[std::string(p.name)] = std::move(m);
  }
  auto& mf = t.manifests_;
  // Members are not checked here but when the set is expanded. If one names a command that the
  // catalogue does not list, the note window group fails and CommandAccessTable::build returns
  // null.
  mf["attachments"].permission_sets["detached-read"] = make_set(
      "detached-read", {"allow-attachment-import", "allow-catalog-list", "allow-attachment-read-text",
                        "allow-attachment-read-structured", "allow-attachment-read-extracted-text"});
  mf["notes"].permission_sets["detached"] = make_set(
      "detached", allow_ids({"note_create", "note_read", "note_update", "note_list",
                             "note_titles_batch", "note_search", "note_snapshot_flush",
                             "note_export_as_markdown", "note_export_attachments",
                             "note_export_html", "note_export_html_attachments",
                             "note_image_export"}));
  mf["pdf-export"].permission_sets["page"] =
      make_set("page", allow_ids({"pdf_export_payload", "pdf_export_ready"}));
  mf["sync"].permission_sets["detached-status"] = make_set(
      "detached-status",
      allow_ids({"sync_status", "sync_unsynced_edits", "sync_materialisation_progress"}));
  mf["themes"].permission_sets["detached-read"] =
      make_set("detached-read", allow_ids({"themes_list", "themes_read", "themes_export"}));

  // Framework manifests: the entries the access table relies on.
  std::vector<std::string_view> window_cmds = kWindowQueries;
  // These three join the commands but not the defaults, so a group must name
  // core:window:allow-destroy and the like itself. With the 28 entries of kWindowQueries this
  // makes 31 commands and 62 permissions.
  window_cmds.push_back("destroy");
  window_cmds.push_back("start_dragging");
  window_cmds.push_back("set_size");
  mf["core:window"] = framework_manifest(window_cmds, kWindowQueries);
  mf["core:path"] = framework_manifest(
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
       "resolve_directory"},
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
       "resolve_directory"});
  mf["core:event"] = framework_manifest({"emit", "emit_to", "listen", "unlisten"},
                                        {"emit", "emit_to", "listen", "unlisten"});
  for (const char* module : {"core:app", "core:image", "core:menu", "core:resources",
                             "core:tray", "core:webview"})
    mf[module] = framework_manifest({}, {});
  PermissionManifest core;
  core.default_set = make_set(
      "default", {"core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"});
  mf["core"] = core;
  mf["clipboard-manager"] = framework_manifest(
      {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {});
  mf["deep-link"] =
      framework_manifest({"get_current", "is_registered", "register", "unregister"}, {"get_current"});
  auto dialog = framework_manifest({"message", "open", "save"}, {"message", "save", "open"});
  // ask and confirm are further names for the message command. allow-ask and allow-message both
  // lead to plugin:dialog|message, and add_group keeps one grant of it per group.
  dialog.permissions["allow-ask"] = {"allow-ask", {"message"}, {}, {}};
  dialog.permissions["allow-confirm"] = {"allow-confirm", {"message"}, {}, {}};
  dialog.permissions["deny-ask"] = {"deny-ask", {}, {"message"}, {}};
  dialog.permissions["deny-confirm"] = {"deny-confirm", {}, {"message"}, {}};
  mf["dialog"] = dialog;
  auto opener = framework_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                   {"open_url", "reveal_item_in_dir"});
  // Names no command, so expand_into passes its four URL patterns on as global scope of opener and
  // no grant comes from it. Membership in the default set brings the patterns to each group that
  // lists opener:default.
  opener.permissions["allow-default-urls"] = {
      "allow-default-urls", {}, {},
      {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
       Json{{"url", "https://*"}}}};
  opener.default_set->members.push_back("allow-default-urls");
  mf["opener"] = opener;
  mf["updater"] = framework_manifest({"check", "download", "download_and_install", "install"},
                                     {"check", "download", "download_and_install", "install"});
  PermissionManifest fs;
  fs.default_set = make_set("default", {});
  mf["fs"] = fs;
  return t;
}

std::size_t ManifestTable::permission_count() const {
  std::size_t n = 0;
  for (const auto& [k, m] : manifests_) n += m.permissions.size();
  return n;
}

// Appends to out while it walks, so out may hold a partial result on failure; expand then discards
// it. An identifier is tried as "default", then as a permission, then as a named set, so a
// permission hides a set of the same name.
Result<void, std::string> ManifestTable::expand_into(const std::string& key, const std::string& id,
                                                     Expansion& out, int depth) const {
  // Sets may refer to other sets, and this stops a cycle: depths 0 to 8 pass and 9 fails.
  // core:default needs three levels: itself at 0, core:path:default at 1 and allow-basename at 2.
  if (depth > 8) return std::unexpected("permission reference nests too deep: " + key + ":" + id);
  auto it = manifests_.find(key);
  if (it == manifests_.end()) return std::unexpected("unknown plugin: " + key);
  const PermissionManifest& m = it->second;
  const ManifestPermissionSet* set = nullptr;
  if (id == "default") {
    if (!m.default_set) return std::unexpected("plugin " + key + " has no default permission set");
    set = &*m.default_set;
  } else if (auto p = m.permissions.find(id); p != m.permissions.end()) {
    for (const auto& c : p->second.allowed_commands) out.allowed.push_back({key, c});
    for (const auto& c : p->second.denied_commands) out.denied.push_back({key, c});
    if (p->second.allowed_commands.empty() && p->second.denied_commands.empty())
      for (const auto& s : p->second.allowed_scope) out.global_scope.push_back({key, s});
    return {};
  } else if (auto s = m.permission_sets.find(id); s != m.permission_sets.end()) {
    set = &s->second;
  } else {
    return std::unexpected("permission " + key + ":" + id + " not found");
  }
  for (const auto& member : set->members) {
    auto colon = member.rfind(':');
    // A member without a colon belongs to the current manifest. Otherwise the last colon splits
    // it, since keys can hold one too: core:window:default becomes core:window and default.
    if (colon == std::string::npos) {
      TRY_VOID(expand_into(key, member, out, depth + 1));
    } else {
      TRY_VOID(expand_into(member.substr(0, colon), member.substr(colon + 1), out, depth + 1));
    }
  }
  return {};
}

Result<Expansion, std::string> ManifestTable::expand(std::string_view reference) const {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size())
    return std::unexpected("malformed permission reference: " + std::string(reference));
  Expansion out;
  TRY_VOID(expand_into(std::string(reference.substr(0, colon)),
                       std::string(reference.substr(colon + 1)), out, 0));
  return out;
}

// Works without recursion by remembering the latest star and the text position it reaches. On a
// mismatch the star takes one more character and matching resumes behind it. With *ab against aab,
// b fails at position 1, so a is tried again from there and ab fits. Stars left at the end match
// empty text, so note-* accepts "note-" but not "note".
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Drops the core: prefix, so core:window and destroy give plugin:window|destroy. The grant maps
// are keyed by this form, and check depends on its layout to get the plug-in key back.
std::string command_identifier(std::string_view plugin_key, std::string_view command) {
  if (plugin_key.starts_with("core:")) plugin_key.remove_prefix(5);
  std::string out = "plugin:";
  out.append(plugin_key);
  out.push_back('|');
  out.append(command);
  return out;
}

// Takes no lock itself: add_capability already holds mutex_, which is not recursive, and build
// works on a table that nobody else can reach yet. All references are expanded before the maps
// change, so an unknown reference or a repeated capability name leaves the table as it was.
Result<void, std::string> CommandAccessTable::add_group(
    const std::string& capability, const std::vector<std::string>& windows,
    const std::vector<std::string>& permissions, const ManifestTable& manifests,
    std::optional<std::uint64_t> open_path_scope) {
  Expansion all;
  for (const auto& ref : permissions) {
    Expansion e = TRY(manifests.expand(ref));
    all.allowed.insert(all.allowed.end(), e.allowed.begin(), e.allowed.end());
    all.denied.insert(all.denied.end(), e.denied.begin(), e.denied.end());
    all.global_scope.insert(all.global_scope.end(), e.global_scope.begin(), e.global_scope.end());
  }
  if (capabilities_.contains(capability))
    return std::unexpected("capability " + capability + " is already present");
  capabilities_.insert(capability);
  std::set<std::string> seen;
  for (const auto& c : all.allowed) {
    std::string id = command_identifier(c.plugin_key, c.name);
    // Overlapping references can reach a command twice, but a group adds one grant for it. Grants
    // of different groups do add up: plugin:opener|open_url gets one for "main" and one for
    // "note-*".
    if (!seen.insert(id).second) continue;
    CommandGrant g;
    g.window_patterns = windows;
    if (open_path_scope && c.plugin_key == "opener" && c.name == "open_path")
      g.scope_id = open_path_scope;
    allowed_[id].push_back(std::move(g));
  }
  std::set<std::string> seen_denied;
  for (const auto& c : all.denied) {
    std::string id = command_identifier(c.plugin_key, c.name);
    if (!seen_denied.insert(id).second) continue;
    CommandGrant g;
    g.window_patterns = windows;
    denied_[id].push_back(std::move(g));
  }
  // Scope entries are not deduplicated as grants are. The main and note groups both list
  // opener:default, so the four URL entries are stored twice, eight in all.
  for (const auto& s : all.global_scope) global_scopes_[s.plugin_key].allow.push_back(s.entry);
  return {};
}

std::unique_ptr<CommandAccessTable> CommandAccessTable::build(const ManifestTable& manifests) {
  auto t = std::make_unique<CommandAccessTable>();
  std::vector<std::string> main_perms;
  for (const auto& p : plugin_catalog()) {
    if (p.framework || p.commands.empty()) continue;
    // local-inference has no default set, so naming it here would make the whole build fail. agent
    // is left out too, and no other group below names it.
    if (p.name == "agent" || p.name == "local-inference") continue;
    main_perms.push_back(std::string(p.name) + ":default");
  }
  const std::vector<std::string> framework_perms = {
      "core:window:default", "core:window:allow-destroy", "core:window:allow-start-dragging",
      "core:window:allow-set-size",
      "core:path:default",   "core:event:default",        "dialog:default",
      "opener:default",      "opener:allow-open-path",    "clipboard-manager:allow-write-text"};
  main_perms.insert(main_perms.end(), framework_perms.begin(), framework_perms.end());
  main_perms.push_back("deep-link:default");

  std::vector<std::string> note_perms = {
      "attachments:detached-read", "notes:detached",       "sync:detached-status",
      "themes:detached-read",      "prefs:allow-prefs-read", "snapshots:default",
      "spell:default",             "vault-indices:default", "pdf-export:default"};
  note_perms.insert(note_perms.end(), framework_perms.begin(), framework_perms.end());

  const std::vector<Json> open_path_scope = {Json{{"path", "$APPDATA/vaults"}},
                                             Json{{"path", "$APPDATA/vaults/*"}},
                                             Json{{"path", "$APPDATA/vault"}}};
  // The constant groups resolve by construction; a failure here is a build fault.
  auto ok = t->add_group("main-window", {"main"}, main_perms, manifests, 1);
  // The last argument is the scope number put on open_path grants. It has to match a key filled in
  // command_scopes_ below, or check finds no path entries for the grant.
  if (ok) ok = t->add_group("detached-note-windows", {"note-*"}, note_perms, manifests, 2);
  if (ok) ok = t->add_group("pdf-export-window", {"pdf-export"}, {"pdf-export:page"}, manifests, {});
  if (!ok) return nullptr;
  // The built table starts without denials, whatever the groups resolved to. After this, only
  // add_capability can bring one in.
  t->denied_.clear();
  t->command_scopes_[1] = {open_path_scope, {}};
  t->command_scopes_[2] = {open_path_scope, {}};
  return t;
}

Result<CommandAccessTable::Admitted, std::string> CommandAccessTable::check(
    const std::string& identifier, const std::string& window, const std::string& webview,
    const CallOrigin& origin) const {
  std::lock_guard lock(mutex_);
  auto refuse = [&] { return std::unexpected("Command " + identifier + " not allowed by ACL"); };
  auto context_matches = [&](const CommandGrant& g) {
    // Grants made by add_group keep local at its default of true, so a call from a remote page
    // matches none of them and is refused.
    if (origin.kind == OriginKind::Local) return g.local;
    return !g.local && glob_match(g.remote_url_pattern, origin.url);
  };
  // A denial is compared by origin only, not by window. One capability that denies a command
  // therefore refuses it in windows where another capability allows it.
  if (auto d = denied_.find(identifier); d != denied_.end())
    for (const auto& g : d->second)
      if (context_matches(g)) return refuse();
  auto it = allowed_.find(identifier);
  if (it == allowed_.end()) return refuse();
  Admitted out;
  for (const auto& g : it->second) {
    if (!context_matches(g)) continue;
    // any_of over an empty list is false. Grants from add_group have no webview patterns, so for
    // them the window label alone decides.
    bool match = std::any_of(g.webview_patterns.begin(), g.webview_patterns.end(),
                             [&](const std::string& p) { return glob_match(p, webview); }) ||
                 std::any_of(g.window_patterns.begin(), g.window_patterns.end(),
                             [&](const std::string& p) { return glob_match(p, window); });
    if (!match) continue;
    out.grants.push_back(g);
    if (g.scope_id)
      if (auto s = command_scopes_.find(*g.scope_id); s != command_scopes_.end())
        out.scopes.insert(out.scopes.end(), s->second.allow.begin(), s->second.allow.end());
  }
  if (out.grants.empty()) return refuse();
  auto bar = identifier.find('|');
  // The identifier was found in allowed_, so command_identifier made it and it starts with the 7
  // characters of "plugin:". In plugin:opener|open_url the bar is at 13, and the 6 characters from
  // 7 on are "opener".
  std::string key = identifier.substr(7, bar == std::string::npos ? 0 : bar - 7);
  if (auto s = global_scopes_.find(key); s != global_scopes_.end())
    out.scopes.insert(out.scopes.end(), s->second.allow.begin(), s->second.allow.end());
  return out;
}

Result<void, std::string> CommandAccessTable::add_capability(std::string_view document,
                                                             const ManifestTable& manifests) {
  // With exceptions turned off, a syntax error gives a discarded value. The order of the tests
  // matters: is_object and contains come before each index, since operator[] throws on an array
  // and inserts a null for a missing key.
  Json doc = Json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("identifier") ||
      !doc["identifier"].is_string() || !doc.contains("permissions") ||
      !doc["permissions"].is_array())
    return std::unexpected(std::string("invalid capability"));
  std::vector<std::string> windows, permissions;
  // The windows list may be absent. The capability is then still added and its commands appear in
  // identifiers(), but its grants have no pattern and admit no window.
  if (doc.contains("windows")) {
    if (!doc["windows"].is_array()) return std::unexpected(std::string("invalid capability"));
    for (const auto& w : doc["windows"]) {
      if (!w.is_string()) return std::unexpected(std::string("invalid capability"));
      windows.push_back(w.get<std::string>());
    }
  }
  for (const auto& p : doc["permissions"]) {
    if (!p.is_string()) return std::unexpected(std::string("invalid capability"));
    permissions.push_back(p.get<std::string>());
  }
  // Parsing is finished before the lock is taken, so it does not hold up check. No scope number is
  // passed, so an open_path grant added here has no command scope.
  std::lock_guard lock(mutex_);
  return add_group(doc["identifier"].get<std::string>(), windows, permissions, manifests, {});
}

std::size_t CommandAccessTable::identifier_count() const {
  std::lock_guard lock(mutex_);
  return allowed_.size();
}

std::size_t CommandAccessTable::grant_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [k, v] : allowed_) n += v.size();
  return n;
}

std::vector<std::string> CommandAccessTable::identifiers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : allowed_) out.push_back(k);
  return out;
}

// Returns a copy, because the stored list can change through add_capability as soon as the lock is
// released. An unknown identifier gives an empty list.
std::vector<CommandGrant> CommandAccessTable::grants_of(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = allowed_.find(identifier);
  return it == allowed_.end() ? std::vector<CommandGrant>{} : it->second;
}

AccessScope CommandAccessTable::command_scope(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = command_scopes_.find(id);
  return it == command_scopes_.end() ? AccessScope{} : it->second;
}

// Takes the manifest key, such as "opener", the only key with entries in a freshly built table. A
// key without entries gives an empty scope.
AccessScope CommandAccessTable::global_scope(const std::string& plugin_key) const {
  std::lock_guard lock(mutex_);
  auto it = global_scopes_.find(plugin_key);
  return it == global_scopes_.end() ? AccessScope{} : it->second;
}

}  // namespace zuvo::desktop
