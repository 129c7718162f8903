// The core library on the host: runtime, provider and core plug-ins.
#include "desktop/shell/core_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/session/events.h"
#include "desktop/clipper/commands.h"
#include "desktop/plugins/backup/commands.h"
#include "desktop/plugins/pdf_export/export.h"
#include "desktop/plugins/plain_file/commands.h"
#include "desktop/plugins/text_file/commands.h"
#include "desktop/services/reminders.h"
#include "desktop/services/secret_export.h"
#include "desktop/services/spell_commands.h"
#include "desktop/shell/auto_lock_task.h"
#include "desktop/shell/logging.h"

namespace zuvo::desktop {
namespace {

void core_sink(const zuvo::LogEvent& event) {
  std::string message;
  std::vector<LogField> fields;
  for (const auto& [name, value] : event.fields) {
    if (name == "message") message = value;
    else fields.emplace_back(name, value);
  }
  log_event(event.level, event.target, message, std::move(fields));
}

// A job that threw: the crash record notes it, then the usual report.
void core_panic(std::string_view message) {
  log_event(LogLevel::Error, "zuvo_desktop_lib", "", {{"event", "blocking_job_panicked"}, {"message", message}});
  write_crash_record_now();
}

}  // namespace

namespace {

// One event-loop thread for the core's tasks; blocking work goes to the
// core's own pool. Lives until the process ends; its loop may stop earlier.
// Once stopped from outside, the thread is joined: a thread still ending
// while the process exits would race the libraries' exit clean-up of its
// thread-local state.
struct CoreRuntime {
  asio::io_context io{1};  // run by the one thread below
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  LoopDoorbell doorbell{io};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::thread thread{[this] {
    io.run();
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }};
};

CoreRuntime& core_runtime() {
  static auto* rt = new CoreRuntime;
  return *rt;
}

}  // namespace

asio::io_context& core_io() { return core_runtime().io; }
LoopDoorbell& core_doorbell() { return core_runtime().doorbell; }

void stop_core_loop(const std::function<void()>& pump) {
  CoreRuntime& rt = core_runtime();
  rt.io.stop();
  // From a task of the loop itself: the loop ends once that step returns.
  if (rt.io.get_executor().running_in_this_thread()) return;
  std::unique_lock lock(rt.mutex);
  while (!rt.ended) {
    if (pump) {
      lock.unlock();
      pump();
      lock.lock();
    }
    rt.ended_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return rt.ended; });
  }
  // The thread sets `ended` as its last step under the lock, so this join
  // is short; a second caller finds it joined.
  if (rt.thread.joinable()) rt.thread.join();
}

DesktopPathProvider::DesktopPathProvider(App& app) : app_(app) {}
std::optional<Path> DesktopPathProvider::base_dir() const { return app_.folders().app_data; }
std::optional<Path> DesktopPathProvider::account_dir() const { return app_.folders().app_data; }
void DesktopPathProvider::emit_event(std::string_view name, const nlohmann::json& payload) const {
  app_.emit(std::string(name), Json(payload));
}
uint64_t DesktopPathProvider::monotonic_ms() const { return host_clock(app_)->monotonic_ms(); }
uint64_t DesktopPathProvider::now_unix_ms() const { return host_unix_ms(app_); }
uint64_t DesktopPathProvider::now_unix_secs() const { return host_unix_ms(app_) / 1000; }

uint64_t host_unix_ms(const App& app) { return host_clock(app)->unix_ms(); }

// The vault session's own events (lock, unlock, auto-lock) into the same log.
static void unlock_sink(const vault_unlock::Event& event) {
  LogLevel level = LogLevel::Info;
  switch (event.level) {
    case vault_unlock::EventLevel::Debug: level = LogLevel::Debug; break;
    case vault_unlock::EventLevel::Info: level = LogLevel::Info; break;
    case vault_unlock::EventLevel::Warn: level = LogLevel::Warn; break;
    case vault_unlock::EventLevel::Error: level = LogLevel::Error; break;
  }
  std::vector<LogField> fields;
  for (const auto& f : event.fields)
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) fields.emplace_back(f.name, v);
          else if constexpr (std::is_same_v<V, bool>) fields.emplace_back(f.name, v ? "true" : "false");
          else fields.emplace_back(f.name, std::to_string(v));
        },
        f.value);
  log_event(level, "zuvo_core::plugins::vault_unlock", event.message, std::move(fields));
}

void install_core_log_bridge() {
  // Core events that no layer writes are not built at all.
  zuvo::set_log_sink(core_sink, [](LogLevel level, std::string_view target) { return log_enabled(level, target); });
  vault_unlock::set_event_sink(unlock_sink);
  zuvo::set_panic_hook(core_panic);
}

const std::vector<CorePluginBinding>& core_plugin_bindings() {
  static const std::vector<CorePluginBinding> bindings = {
      {"vault-unlock", vault_unlock_dispatcher, vault_unlock_setup},
      {"notes", notes_search_dispatcher, search_setup},
      {"snapshots", snapshots_dispatcher, snapshots_setup},
      {"vault-indices", vault_indices_dispatcher, nullptr},
      {"attachments", attachments_dispatcher, attachments_setup},
      {"spell", spell_dispatcher, spell_setup},
      {"reminders", reminders_dispatcher, nullptr},
      {"secret-export", secret_export_dispatcher, nullptr},
      {"prefs", prefs_dispatcher, prefs_setup},
      {"vault-creation", vault_creation_dispatcher, vault_creation_setup},
      {"vault-recover", vault_recover_dispatcher, nullptr},
      {"vault-change-password", vault_change_password_dispatcher, nullptr},
      {"quick-unlock", quick_unlock_dispatcher, quick_unlock_setup},
      {"vault-delete", vault_delete_dispatcher, nullptr},
      {"vault-repair", vault_repair_dispatcher, nullptr},
      {"vault-label", vault_label_dispatcher, vault_label_setup},
      {"clipper-pairing", clipper_pairing_dispatcher, clipper_pairing_setup},
      {"sync", sync_dispatcher, sync_setup},
      {"member-names", member_names_dispatcher, nullptr},
      {"device-binding", device_binding_dispatcher, nullptr},
      {"backup", backup_dispatcher, backup_setup},
      {"workspace", workspace_dispatcher, workspace_setup},
      {"graph-layout", graph_layout_dispatcher, nullptr},
      {"themes", themes_dispatcher, nullptr},
      {"mcp", mcp_dispatcher, nullptr},
      {"plain-file", plain_file_dispatcher, plain_file_setup},
      {"pdf-export", pdf_export_dispatcher, pdf_export_setup},
      {"importer", importer_dispatcher, importer_setup},
      {"export", export_dispatcher, export_setup},
      {"text-file", text_file_dispatcher, nullptr},
  };
  return bindings;
}

}  // namespace zuvo::desktop
