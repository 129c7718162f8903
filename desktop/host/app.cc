// The application host: plug-ins, managed state, access checks and dispatch.
#include "desktop/host/app.h"

#include "core/command_args.h"
#include "core/destination_guard.h"
#include "core/paths.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zuvo::desktop {

AppFolders AppFolders::from_environment() {
  AppFolders f;
  f.app_data = zuvo::app_data_dir();
  f.local_data = zuvo::local_app_data_dir();
  // With an error code the link read does not throw. If it fails, `resources` keeps its default
  // value; otherwise it is the folder that holds the running executable.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) f.resources = exe.parent_path();
  return f;
}

std::vector<std::optional<std::filesystem::path>> export_protected_roots(const App& app) {
  return zuvo::export_protected_roots(app.folders().app_data, app.folders().local_data);
}

Json invalid_args(const CommandCall& call, std::string_view key, std::string_view why) {
  return Json("invalid args `" + std::string(key) + "` for command `" + call.command +
              "`: " + std::string(why));
}

// Answers an object with a "kind", unlike the neighbouring helpers, whose errors are plain
// strings.
Json not_available(const CommandCall& call) {
  Json e = Json::object();
  e["kind"] = "NotAvailable";
  e["detail"] = "plugin:" + call.plugin + "|" + call.command + " is not available in this build";
  return e;
}

Json missing_state(const CommandCall& call, std::string_view state) {
  return Json("state not managed for field `" + std::string(state) + "` on command `" +
              call.command + "`. You must call `.manage()` before using this command");
}

// Null when the arguments are not an object or lack the key; a JSON null counts as present. The
// pointer leads into call.args, so it is good only while those arguments exist unchanged.
const Json* find_arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

Json missing_arg(const CommandCall& call, std::string_view key) {
  return invalid_args(call, key, "command " + call.command + " missing required key " + std::string(key));
}

// Treats a JSON null like an absent key, so {"path": null} gets the missing-key error and not a
// complaint about its type.
Result<const Json*, Json> required_arg(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v || v->is_null()) return std::unexpected(missing_arg(call, key));
  return v;
}

// Nothing is converted: the number 5 is refused where a string is wanted, not turned into "5".
Result<std::string, Json> arg_string(const CommandCall& call, std::string_view key) {
  const Json* v = TRY(required_arg(call, key));
  if (!v->is_string())
    return std::unexpected(invalid_args(call, key, invalid_type_reason(ArgType::String)));
  return v->get<std::string>();
}

Result<bool, Json> arg_bool(const CommandCall& call, std::string_view key) {
  const Json* v = TRY(required_arg(call, key));
  if (!v->is_boolean())
    return std::unexpected(invalid_args(call, key, invalid_type_reason(ArgType::Boolean)));
  return v->get<bool>();
}

// Absent or null gives an empty optional, but a value of another type is still an error, so a
// caller's mistake is not taken for an omitted argument.
Result<std::optional<std::string>, Json> arg_optional_string(const CommandCall& call,
                                                            std::string_view key) {
  const Json* v = find_arg(call, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return std::unexpected(invalid_args(call, key, invalid_type_reason(ArgType::String)));
  return std::optional<std::string>(v->get<std::string>());
}

App::App(std::shared_ptr<AppContext> context, std::unique_ptr<WindowLayer> windows,
         AppFolders folders)
    : context_(std::move(context)), windows_(std::move(windows)), folders_(std::move(folders)) {}

// Accepts lowercase letters, digits and inner hyphens: "my-plugin" passes, "-fs" and "my_plugin"
// do not. Duplicates are refused because invoke() stops at the first plug-in with a matching name
// and would not reach a second. A refused plug-in leaves the list unchanged.
Result<void, std::string> App::register_plugin(Plugin plugin) {
  auto valid_name = [](const std::string& n) {
    if (n.empty() || n.front() == '-' || n.back() == '-') return false;
    for (char c : n)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
  };
  if (!valid_name(plugin.name)) return std::unexpected("valid plugin: invalid name " + plugin.name);
  for (const auto& p : plugins_)
    if (p.name == plugin.name)
      return std::unexpected("valid plugin: duplicate plugin " + plugin.name);
  plugins_.push_back(std::move(plugin));
  return {};
}

// Runs the setups in the order of registration and stops at the first failure; those that ran
// before it are not undone. A setup must not register another plug-in, since growing the list
// would invalidate this loop.
Result<void, std::string> App::build() {
  for (auto& p : plugins_) {
    if (!p.setup) continue;
    auto r = p.setup(*this);
    if (!r) return std::unexpected("plugin " + p.name + " failed to initialize: " + r.error());
  }
  return {};
}

// Goes to the same access object that invoke() asks about each request.
Result<void, std::string> App::add_capability(std::string_view document) {
  return context_->access->add_capability(document, context_->manifests);
}

namespace {

// The calling window's size in physical pixels, {"width", "height"} as
// outer_size answers them: the page puts a stored size back with it.
CommandResult set_window_size(WindowLayer& windows, const CommandCall& call) {
  std::uint32_t size[2] = {0, 0};
  const char* keys[2] = {"width", "height"};
  // Both values are checked before the window is touched, so a bad height does not leave a new
  // width applied on its own.
  for (int i = 0; i < 2; ++i) {
    if (!call.args.is_object() || !call.args.contains(keys[i]))
      return std::unexpected(invalid_args(call, keys[i], "command set_size missing required key " + std::string(keys[i])));
    const Json& v = call.args[keys[i]];
    if (!v.is_number()) return std::unexpected(invalid_args(call, keys[i], invalid_type_reason(ArgType::Number)));
    const double d = v.get<double>();
    // The negated form also refuses NaN, which fails both comparisons. The check has to precede
    // the cast, because converting a double that does not fit the integer is undefined. Fractions
    // are cut off: 800.7 becomes 800, while 0.5 is refused.
    if (!(d >= 1 && d <= 65535)) return std::unexpected(invalid_args(call, keys[i], kOutOfRangeReason));
    size[i] = static_cast<std::uint32_t>(d);
  }
  if (!windows.set_size(call.window, WindowSize{size[0], size[1]})) return std::unexpected(Json("window not found"));
  return Json(nullptr);
}

}  // namespace

// The access check comes first, so a request it refuses reaches no command. Next come repeated
// arguments, then the built-in plug-ins, then the registered ones. Built-in names win: a
// registered plug-in called "window", "path" or "event" would not be dispatched from here.
CommandResult App::invoke(const InvokeRequest& request) {
  const std::string& id = request.identifier;
  // A request that names no web view is checked under its window's name.
  const std::string webview = request.webview.empty() ? request.window : request.webview;
  auto admitted = context_->access->check(id, request.window, webview, request.origin);
  if (!admitted) return std::unexpected(Json(admitted.error()));
  // "plugin:<name>|<command>"; the table only admits well-formed identifiers.
  auto bar = id.find('|');
  // Seven is the length of "plugin:". For "plugin:window|title" the bar is at 13, so the plug-in
  // is the 6 characters from 7, "window", and the command is "title". The scopes found by the
  // access check travel with the call.
  CommandCall call{*this, id.substr(7, bar - 7), id.substr(bar + 1), request.args, request.window,
                   std::move(admitted->scopes), request.repeated_key_args};
  // The parsed arguments keep the last of a key named twice; either value
  // could be meant, so no command reads them.
  if (!request.repeated_args.empty())
    return std::unexpected(invalid_args(call, request.repeated_args.front(), "duplicate field"));
  if (call.plugin == "window" || call.plugin == "path" || call.plugin == "event")
    return core_command(call);
  // Names are unique, so the first match ends the search. A dispatch that returns nothing does not
  // know the command, and it ends in "not found" just like a plug-in without a dispatch.
  for (auto& p : plugins_) {
    if (p.name != call.plugin) continue;
    if (!p.dispatch) break;
    if (auto r = p.dispatch(call)) return std::move(*r);
    break;
  }
  return std::unexpected(Json("Command " + id + " not found"));
}

// The window queries answered from the window itself ("label", else the
// calling window); the rest stay not available.
std::optional<CommandResult> App::window_query(CommandCall& call) {
  // A command outside this list gives nullopt, which lets core_command() go on to its other window
  // commands. A name added here needs a branch of its own below, because the final else answers
  // with the outer size.
  static const std::vector<std::string_view> kQueries = {
      "title", "is_visible", "is_focused", "is_minimized", "is_maximized", "is_fullscreen",
      "is_resizable", "is_decorated", "is_closable", "is_minimizable", "is_maximizable",
      "is_enabled", "is_always_on_top", "inner_size", "outer_size", "inner_position",
      "outer_position", "scale_factor", "theme"};
  const std::string& c = call.command;
  if (std::find(kQueries.begin(), kQueries.end(), c) == kQueries.end()) return std::nullopt;
  // A query may ask about another window by its label. To mean the calling window the key must be
  // left out, as a null label is refused for not being a string.
  std::string label = call.window;
  if (call.args.is_object() && call.args.contains("label")) {
    if (!call.args["label"].is_string())
      return CommandResult(std::unexpected(invalid_args(call, "label", invalid_type_reason(ArgType::String))));
    label = call.args["label"].get<std::string>();
  }
  auto info = windows_->window_info(label);
  if (!info) return CommandResult(std::unexpected(Json("window not found")));
  if (c == "title") return Json(info->title);
  if (c == "is_visible") return Json(info->visible);
  if (c == "is_focused") return Json(info->focused);
  if (c == "is_minimized") return Json(info->minimized);
  if (c == "is_maximized") return Json(info->maximized);
  if (c == "is_fullscreen") return Json(info->fullscreen);
  // Both names are answered from the one resizable flag.
  if (c == "is_resizable" || c == "is_maximizable") return Json(info->resizable);
  if (c == "is_decorated") return Json(info->decorated);
  // This answer and those for closable, minimizable, enabled and theme are fixed, not read from
  // the window. The label must still name a window, because the lookup above comes first.
  if (c == "is_always_on_top") return Json(false);
  if (c == "is_closable" || c == "is_minimizable" || c == "is_enabled") return Json(true);
  if (c == "scale_factor") return Json(info->scale_factor);
  if (c == "theme") return Json(nullptr);
  Json out = Json::object();
  // Inner and outer position share the same x and y; only the sizes are kept apart.
  if (c == "inner_position" || c == "outer_position") {
    out["x"] = info->x;
    out["y"] = info->y;
  } else if (c == "inner_size") {
    out["width"] = info->inner_width;
    out["height"] = info->inner_height;
  } else {
    out["width"] = info->width;
    out["height"] = info->height;
  }
  return CommandResult(out);
}

// Serves the built-in plug-ins that invoke() routes here. A command that no branch takes falls
// through to the not-available error at the end, whereas a bad argument returns at once.
CommandResult App::core_command(CommandCall& call) {
  if (call.plugin == "event") {
    // No subscription is recorded, since emit() delivers to each window whether or not it has
    // asked to listen.
    if (call.command == "listen" || call.command == "unlisten") return Json(nullptr);
    // Read before the command is told apart, so even an unknown event command gets the missing-key
    // error first if it has no "event". The payload is optional and becomes JSON null when absent.
    auto name = arg_string(call, "event");
    if (!name) return std::unexpected(name.error());
    Json payload = call.args.is_object() && call.args.contains("payload") ? call.args["payload"]
                                                                         : Json(nullptr);
    if (call.command == "emit") {
      emit(*name, payload);
      return Json(nullptr);
    }
    if (call.command == "emit_to") {
      auto target = arg_string(call, "target");
      if (!target) return std::unexpected(target.error());
      emit_to(*target, *name, payload);
      return Json(nullptr);
    }
  }
  if (call.plugin == "path") {
    namespace fs = std::filesystem;
    if (call.command == "join") {
      if (!call.args.is_object() || !call.args.contains("paths") || !call.args["paths"].is_array())
        return std::unexpected(invalid_args(call, "paths", "command join missing required key paths"));
      fs::path out;
      for (const auto& p : call.args["paths"]) {
        if (!p.is_string()) return std::unexpected(invalid_args(call, "paths", invalid_type_reason(ArgType::String)));
        // An absolute part replaces what was joined before it: "/a" and "b" give "/a/b", but "/a"
        // and "/b" give "/b".
        out /= p.get<std::string>();
      }
      return Json(out.string());
    }
    if (call.command == "basename" || call.command == "dirname" || call.command == "extname" ||
        call.command == "is_absolute" || call.command == "normalize") {
      auto p = arg_string(call, "path");
      if (!p) return std::unexpected(p.error());
      fs::path path(*p);
      if (call.command == "basename") return Json(path.filename().string());
      if (call.command == "dirname") return Json(path.parent_path().string());
      if (call.command == "extname") {
        std::string ext = path.extension().string();
        // The extension comes with its dot, so "a.tar.gz" yields ".gz" and is cut to "gz". The
        // test for empty is needed because substr(1) throws on an empty string.
        return Json(ext.empty() ? ext : ext.substr(1));
      }
      if (call.command == "is_absolute") return Json(path.is_absolute());
      // Works on the text alone: "/a/b/../c" becomes "/a/c" without following symbolic links or
      // asking whether the path exists.
      return Json(path.lexically_normal().string());
    }
  }
  if (call.plugin == "window") {
    if (call.command == "get_all_windows") return Json(windows_->window_labels());
    // An error from the query, such as an unknown label, is an answer as well and ends here; only
    // nullopt goes on.
    if (auto answer = window_query(call)) return *answer;
    if (call.command == "destroy") {
      // Destroying and resizing act on the calling window and, unlike the queries, do not read a
      // "label".
      windows_->destroy(call.window);
      return Json(nullptr);
    }
    if (call.command == "set_size") return set_window_size(*windows_, call);
  }
  return std::unexpected(not_available(call));
}

namespace {
// Event names: letters, digits and "-/:_"; others are refused (and dropped).
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_')
      return false;
  return true;
}
}  // namespace

// The payload is turned into text once and shared by all deliveries. The lock is held across the
// whole loop, so events emitted from several threads go out one after another.
void App::emit(const std::string& name, const Json& payload) {
  if (!valid_event_name(name)) return;
  std::lock_guard lock(windows_mutex_);
  const std::string text = json_text(payload);
  for (const auto& label : windows_->window_labels()) windows_->deliver_event(label, name, text);
}

// A refused name or an unknown window drops the event without telling the caller. It takes the
// same lock as emit(), so the two do not deliver at the same time.
void App::emit_to(const std::string& window, const std::string& name, const Json& payload) {
  if (!valid_event_name(name)) return;
  std::lock_guard lock(windows_mutex_);
  if (windows_->has_window(window)) windows_->deliver_event(window, name, json_text(payload));
}

// One refusal is enough and ends the search. Plug-ins without a navigation hook have no say, so
// with no hooks at all the navigation is allowed.
bool App::allow_navigation(const std::string& webview, const std::string& url) const {
  for (const auto& p : plugins_)
    if (p.navigation && !p.navigation(webview, url)) return false;
  return true;
}

}  // namespace zuvo::desktop
