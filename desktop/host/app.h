// The application host: plug-ins in registration order, managed state looked
// up by type, the access check and dispatch of "plugin:<name>|<command>"
// invocations, and events to the windows.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "desktop/context/context.h"
#include "desktop/host/window_layer.h"
#include "desktop/json/json.h"
#include "protocol/result.h"

namespace zuvo::desktop {

class App;

// A command answer: the result value, or the error value the interface sees
// (an error record object, or a framework text).
using CommandResult = Result<Json, Json>;

struct CommandCall {
  App& app;
  std::string plugin;
  std::string command;
  const Json& args;
  std::string window;
  std::vector<Json> scopes;
  // The argument keys whose object value named a key twice in the request
  // text; the parsed `args` keeps only the last of them.
  std::vector<std::string> repeated_key_args = {};
};

// Answers nullopt when the plug-in does not take the command name.
using Dispatcher = std::function<std::optional<CommandResult>(CommandCall&)>;
using SetupStep = std::function<Result<void, std::string>(App&)>;
using NavigationHook = std::function<bool(const std::string& webview, const std::string& url)>;

struct Plugin {
  std::string name;
  Dispatcher dispatch;  // empty: takes no command
  SetupStep setup;
  NavigationHook navigation;
};

struct InvokeRequest {
  std::string identifier;
  Json args = Json::object();
  std::string window = "main";
  std::string webview;  // defaults to the window label
  CallOrigin origin;
  std::vector<std::string> repeated_key_args;  // see CommandCall
  // The argument keys the request text names twice: invoke refuses the call.
  std::vector<std::string> repeated_args;
};

// Application folders; unresolved ones are empty.
struct AppFolders {
  std::optional<std::filesystem::path> app_data;    // roaming: settings, vaults
  std::optional<std::filesystem::path> local_data;  // logs, models
  std::optional<std::filesystem::path> resources;
  // From XDG_DATA_HOME / XDG_STATE_HOME (or HOME), joined with the identifier.
  static AppFolders from_environment();
};

// Argument decoding by camelCase key; failures carry the framework's text.
Json invalid_args(const CommandCall& call, std::string_view key, std::string_view why);
Json not_available(const CommandCall& call);
Json missing_state(const CommandCall& call, std::string_view state);

// The argument `key`, or nullptr when the arguments hold no such key.
const Json* find_arg(const CommandCall& call, std::string_view key);
// The error record of a call that lacks its required argument `key`.
Json missing_arg(const CommandCall& call, std::string_view key);
// The required argument `key`: absent or null is the missing_arg record.
Result<const Json*, Json> required_arg(const CommandCall& call, std::string_view key);

Result<std::string, Json> arg_string(const CommandCall& call, std::string_view key);
Result<bool, Json> arg_bool(const CommandCall& call, std::string_view key);
Result<std::optional<std::string>, Json> arg_optional_string(const CommandCall& call,
                                                            std::string_view key);

class App {
 public:
  App(std::shared_ptr<AppContext> context, std::unique_ptr<WindowLayer> windows, AppFolders folders);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registration; a duplicate or malformed name is refused ("valid plugin").
  Result<void, std::string> register_plugin(Plugin plugin);
  // Runs every plug-in's set-up step in registration order.
  Result<void, std::string> build();
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Access check, then the plug-in's dispatcher. Arguments that name a key
  // twice are refused in between, with the argument failure of that key.
  CommandResult invoke(const InvokeRequest& request);

  // Managed state: the first registration of a type wins.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(states_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value))
        .second;
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Events: payload delivered to every window (or one), failures dropped.
  void emit(const std::string& name, const Json& payload);
  void emit_to(const std::string& window, const std::string& name, const Json& payload);

  // Navigation: every plug-in hook must allow.
  bool allow_navigation(const std::string& webview, const std::string& url) const;

  Result<void, std::string> add_capability(std::string_view document);

  WindowLayer& windows() { return *windows_; }
  const AppContext& context() const { return *context_; }
  const AppFolders& folders() const { return folders_; }
  std::vector<std::string>& args() { return args_; }

 private:
  CommandResult core_command(CommandCall& call);
  std::optional<CommandResult> window_query(CommandCall& call);

  std::shared_ptr<AppContext> context_;
  std::unique_ptr<WindowLayer> windows_;
  AppFolders folders_;
  std::vector<Plugin> plugins_;
  std::vector<std::string> args_;
  mutable std::shared_mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::mutex windows_mutex_;
};

// The roots every user-chosen export target stays out of (the application
// folder twice, the state folder with the logs); see core/destination_guard.h.
std::vector<std::optional<std::filesystem::path>> export_protected_roots(const App& app);

}  // namespace zuvo::desktop
