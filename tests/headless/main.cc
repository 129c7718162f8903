// zuvo_headless: the application without a window. Reads one JSON invocation
// per line from standard input, {"cmd": "plugin:<name>|<command>", "args": {...},
// "window": "main", "origin": "local" or a page URL}, and prints one line
// {"ok": result} or {"error": value}, followed by one line per event the
// invocation delivered, {"event": name, "window": label, "payload": value}.
// Driver lines act on the recorded windows instead: {"driver": "windows"}
// prints {"windows": [...]} with each window's state; {"driver": "close",
// "window": label} closes one as its user would; {"driver": "vanish",
// "window": label} drops one without its destroyed handlers; {"driver":
// "minimize", "window": label} minimises one; {"driver": "focus", "window":
// label} gives one the focus as its user would (the focus listener hears of
// a gain) and {"driver": "blur"} takes it from every window; {"driver":
// "dialog", "answers": [path or null, ...]} queues what the next file dialogs answer and prints
// the dialogs asked for so far; {"driver": "events"} prints
// {"events": [{"event", "window", "payload"}, ...]} with the events delivered
// since the last line was answered (those from a listener or a timer, which
// belong to no invocation), and with "wait_for": name (and "timeout_ms",
// default 30000, at most 600000) first waits until an event of that name is
// among them or the time is up. Every line passes decode_command_json (size
// and nesting caps, no NUL); a refused line answers {"error": "invalid
// invocation: ..."} and the next line is read.
// With ZUVO_TEST_CLOCK=manual the host's monotonic clock stands still until
// {"driver": "advance", "ms": n} moves it: every timed wait that falls due
// runs to its next wait before the line answers; the events delivered
// meanwhile are kept for the next "events" line. ZUVO_TEST_CLOCK=still
// holds the timed waits the same way while wall-clock time (the times the
// host stamps on what it saves) follows the system's. {"driver": "input"} tells
// the host that the user touched the display now (its idle time then counts
// from there; without it the display's idle time is unknown, as without an
// X display). A command line with "async": id runs on a thread of its own,
// as the window's commands do, and prints {"async": id, "ok"|"error": ...}
// when it ends; the next line is read at once. Logs go to standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/host/command_request.h"
#include "desktop/runtime/core_loop.h"
#include "tests/headless/agent_apply_test_routes.h"
#include "tests/headless/ai_test_routes.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/shell.h"
#include "protocol/wipe.h"

using namespace zuvo::desktop;

namespace {

// Standard input read by hand, a line at a time: a stream's buffer would
// keep the lines it handed out, and a line may carry a note's text or a
// password, so each is zeroed once it has been handed out, and so is the
// earlier, perhaps longer, line in the caller's text. Bytes beyond the
// request cap are dropped as they arrive, so an endless line costs no more
// memory than the cap; the kept prefix is still over the cap, so the decoder
// refuses it.
class InputLines {
 public:
  InputLines() : buf_(1 << 16) {}
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  ~InputLines() { explicit_bzero(buf_.data(), buf_.size()); }

  // The next line without its newline; false at the end of input.
  bool next(std::string& line) {
    zuvo::wipe_string(line);
    bool any = false;
    for (;;) {
      if (begin_ == end_) {
        begin_ = end_ = 0;
        const ssize_t n = ::read(STDIN_FILENO, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return any;
        end_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* from = buf_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
      const std::size_t taken = newline ? static_cast<std::size_t>(newline - from) : end_ - begin_;
      const std::size_t room = line.size() <= kCommandRequestMaxBytes ? kCommandRequestMaxBytes + 1 - line.size() : 0;
      line.append(from, std::min(taken, room));
      const std::size_t used = taken + (newline ? 1 : 0);
      explicit_bzero(buf_.data() + begin_, used);
      begin_ += used;
      if (newline) return true;
    }
  }

 private:
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// Output lines, written straight to standard output in one write (no
// stream buffer keeps them) and then zeroed: an answer may carry a note's
// text. An answer goes out with the event lines its invocation delivered,
// so a reader that has its answer has them too.
void emit(std::string lines) {
  const char* p = lines.data();
  std::size_t left = lines.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  zuvo::wipe_string(lines);
}

std::string line_of(const Json& value) {
  std::string text = json_text(value);
  text.push_back('\n');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  zuvo::desktop::keep_crypto_through_exit();
  zuvo::desktop::free_small_blocks_at_once();
  std::vector<std::string> args(argv, argv + argc);
  // As the windowed program: the relay switch first.
  if (maybe_run_native_host(args)) return 0;
  auto layer = std::make_unique<HeadlessWindowLayer>();
  HeadlessWindowLayer* windows = layer.get();
  std::shared_ptr<ManualClock> manual;
  if (const char* mode = std::getenv("ZUVO_TEST_CLOCK"); mode && std::string_view(mode) == "manual")
    manual = std::make_shared<ManualClock>();
  else if (mode && std::string_view(mode) == "still")
    manual = std::make_shared<ManualClock>(1000, true);
  std::optional<std::uint64_t> last_input;
  if (manual)
    windows->idle_source = [&]() -> std::optional<std::uint64_t> {
      if (!last_input) return std::nullopt;
      return manual->monotonic_ms() - *last_input;
    };
  auto app = assemble_app(std::move(layer), AppFolders::from_environment(), args, manual);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  auto setup = setup_app(**app, stderr);
  if (!setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 1;
  }
  auto event_json = [](const HeadlessWindowLayer::Delivered& d) {
    Json e = Json::object();
    e["event"] = d.name;
    e["window"] = d.window;
    e["payload"] = Json::parse(d.payload, nullptr, false);
    return e;
  };
  // Answers of async lines come from their own threads.
  std::mutex out_mutex;
  std::vector<std::thread> async_runs;
  auto answer_with_events = [&](const Json& answer) {
    std::lock_guard lock(out_mutex);
    std::string lines = line_of(answer);
    for (const auto& d : windows->take_delivered()) lines += line_of(event_json(d));
    emit(std::move(lines));
  };
  // Events that arrived between lines, kept for the next "events" line.
  std::vector<HeadlessWindowLayer::Delivered> between;
  auto keep_between = [&] {
    for (auto& d : windows->take_delivered()) between.push_back(std::move(d));
  };
  InputLines input;
  std::string line;
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json out = Json::object();
    auto decoded = decode_command_json(line);
    if (!decoded) {
      out["error"] = command_decode_error_record(decoded.error());
      std::lock_guard lock(out_mutex);
      emit(line_of(out));
      continue;
    }
    Json& in = *decoded;
    if (in.is_object() && in.contains("driver") && in["driver"].is_string()) {
      keep_between();
      std::string action = in["driver"].get<std::string>();
      std::string label = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "";
      if (action == "events") {
        if (in.contains("wait_for") && in["wait_for"].is_string()) {
          const std::string name = in["wait_for"].get<std::string>();
          long long ms = 30000;
          if (in.contains("timeout_ms") && in["timeout_ms"].is_number_integer())
            ms = std::clamp<long long>(in["timeout_ms"].get<long long>(), 0, 600000);
          const bool seen = std::any_of(between.begin(), between.end(),
                                        [&](const auto& d) { return d.name == name; });
          if (!seen) windows->wait_for_event(name, std::chrono::milliseconds(ms));
          keep_between();
        }
        Json list = Json::array();
        for (const auto& d : between) list.push_back(event_json(d));
        between.clear();
        out["events"] = list;
        std::lock_guard lock(out_mutex);
        emit(line_of(out));
        continue;
      }
      if (action == "windows") {
        Json list = Json::array();
        for (const auto& w : windows->windows) {
          Json o = Json::object();
          o["label"] = w.spec.label;
          o["title"] = w.spec.title;
          o["url"] = w.spec.url;
          o["visible"] = w.visible;
          o["minimized"] = w.minimized;
          o["focused"] = w.focused;
          o["x"] = w.position.x;
          o["y"] = w.position.y;
          o["width"] = w.size.width;
          o["height"] = w.size.height;
          o["protected"] = w.content_protected ? Json(*w.content_protected) : Json(nullptr);
          o["init_script"] = w.spec.init_script;
          o["fresh_pages"] = w.fresh_pages;
          list.push_back(o);
        }
        out["windows"] = list;
      } else if (action == "close" && windows->has_window(label)) {
        windows->destroy(label);
        out["ok"] = nullptr;
      } else if (action == "focus" && windows->has_window(label)) {
        windows->focus(label);
        out["ok"] = nullptr;
      } else if (action == "blur") {
        windows->blur_all();
        out["ok"] = nullptr;
      } else if (action == "vanish" && windows->has_window(label)) {
        windows->vanish(label);
        out["ok"] = nullptr;
      } else if (action == "advance" && manual && in.contains("ms") && in["ms"].is_number_unsigned()) {
        if (manual->advance(in["ms"].get<std::uint64_t>())) out["ok"] = manual->monotonic_ms();
        else out["error"] = "a timed task did not come back to its wait";
        keep_between();  // they came from a timer: the "events" line tells them
      } else if (action == "input" && manual) {
        last_input = manual->monotonic_ms();
        out["ok"] = nullptr;
      } else if (action == "dialog" && in.contains("answers") && in["answers"].is_array()) {
        // The answers the next file dialogs give (a path, or null: cancelled),
        // and the dialogs asked for so far.
        for (const auto& a : in["answers"])
          windows->dialog_answers.push_back(a.is_string() ? std::optional<std::string>(a.get<std::string>())
                                                          : std::nullopt);
        Json shown = Json::array();
        for (const auto& d : windows->dialogs_shown) {
          Json o = Json::object();
          o["save"] = d.save;
          o["defaultPath"] = d.default_path;
          Json filters = Json::array();
          for (const auto& f : d.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
          o["filters"] = filters;
          shown.push_back(o);
        }
        out["ok"] = shown;
      } else if (action == "tray") {
        // {"driver": "tray", "id": icon, "event": {"kind": "click", "button":
        // "left", "state": "up"}} fires an event on an icon (without "event":
        // nothing); answers the icons with their visibility and tooltip.
        if (in.contains("event") && in["event"].is_object() && in.contains("id") && in["id"].is_string()) {
          using E = WindowLayer::TrayEvent;
          const Json& e = in["event"];
          auto text = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
          E ev;
          const std::string kind = text("kind"), button = text("button"), state = text("state");
          ev.kind = kind == "double" ? E::Kind::DoubleClick : kind == "enter" ? E::Kind::Enter
                    : kind == "move" ? E::Kind::Move : kind == "leave" ? E::Kind::Leave : E::Kind::Click;
          ev.button = button == "right" ? E::Button::Right : button == "middle" ? E::Button::Middle : E::Button::Left;
          ev.state = state == "down" ? E::ButtonState::Down : E::ButtonState::Up;
          windows->tray_fire(in["id"].get<std::string>(), ev);
        }
        Json list = Json::array();
        {
          std::lock_guard tray_lock(windows->trays_mutex);
          for (const auto& [id, t] : windows->trays)
            list.push_back({{"id", id}, {"visible", t.visible}, {"tooltip", t.spec.tooltip}});
        }
        out["trays"] = list;
      } else if (action == "minimize" && windows->find(label)) {
        windows->find(label)->minimized = true;
        out["ok"] = nullptr;
      } else if (auto routed = ai_test_route(**app, in)) {
        out = std::move(*routed);
      } else if (auto agent_routed = agent_apply_test_route(**app, in)) {
        out = std::move(*agent_routed);
      } else {
        out["error"] = "unknown driver action or window";
      }
      answer_with_events(out);
      continue;
    }
    auto req = command_request_from_json(in);
    if (!req) {
      std::lock_guard lock(out_mutex);
      out["error"] = command_decode_error_record(req.error());
      emit(line_of(out));
      continue;
    }
    req->repeated_key_args = args_with_repeated_keys(line, true);
    req->repeated_args = args_named_twice(line, true);
    if (in.is_object() && in.contains("async")) {
      Json id = in["async"];
      async_runs.emplace_back([&, id, request = std::move(*req)] {
        Json done = Json::object();
        done["async"] = id;
        auto r = (*app)->invoke(request);
        if (r) done["ok"] = *r;
        else done["error"] = r.error();
        std::lock_guard lock(out_mutex);
        emit(line_of(done));
      });
      continue;
    }
    keep_between();
    auto r = (*app)->invoke(*req);
    if (r) out["ok"] = *r;
    else out["error"] = r.error();
    answer_with_events(out);
  }
  for (auto& t : async_runs) t.join();
  on_run_event(**app, RunEvent::ExitRequested);
  end_run(**app);
  return 0;
}
