// The PDF export session, its render protocol and the finalisation.
#include "desktop/plugins/pdf_export/export.h"

#include <future>
#include <memory>

#include "core/destination_guard.h"
#include "core/vault_io.h"
#include "desktop/host/command_table.h"
#include "desktop/plugins/pdf_export/footer.h"
#include "format/export_file.h"
#include "desktop/services/screen_capture.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/runtime/logging.h"
#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::desktop::pdf_export {
namespace {


PdfExportError error(PdfExportErrorKind kind) { return PdfExportError{kind}; }
PdfExportError capture_failed(CaptureFailureKind kind) {
  return PdfExportError{PdfExportErrorKind::CaptureFailed, kind};
}
PdfExportError io(zuvo::IoFailureKind kind) { return PdfExportError{PdfExportErrorKind::Io, {}, kind}; }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void log_failure(LogLevel level, std::string_view message, std::string_view stage, std::string_view kind,
                 std::vector<LogField> more = {}) {
  std::vector<LogField> fields = {{"stage", std::string(stage)}, {"error_kind", std::string(kind)}};
  for (auto& f : more) fields.push_back(std::move(f));
  log_event(level, kLogTarget, message, std::move(fields));
}

}  // namespace

std::string_view error_kind_name(PdfExportErrorKind kind) {
  switch (kind) {
    case PdfExportErrorKind::ExportInProgress: return "ExportInProgress";
    case PdfExportErrorKind::InvalidDestination: return "InvalidDestination";
    case PdfExportErrorKind::TargetAlreadyExists: return "TargetAlreadyExists";
    case PdfExportErrorKind::WindowCreateFailed: return "WindowCreateFailed";
    case PdfExportErrorKind::RenderTimeout: return "RenderTimeout";
    case PdfExportErrorKind::PayloadMissing: return "PayloadMissing";
    case PdfExportErrorKind::CaptureFailed: return "CaptureFailed";
    case PdfExportErrorKind::Io: return "Io";
    case PdfExportErrorKind::JoinFailure: return "JoinFailure";
  }
  return "Io";
}

std::string_view capture_failure_name(CaptureFailureKind kind) {
  switch (kind) {
    case CaptureFailureKind::Dispatch: return "Dispatch";
    case CaptureFailureKind::ChannelClosed: return "ChannelClosed";
    case CaptureFailureKind::Timeout: return "Timeout";
    case CaptureFailureKind::NativePrintFailed: return "NativePrintFailed";
    case CaptureFailureKind::OutputMissing: return "OutputMissing";
    case CaptureFailureKind::Unsupported: return "Unsupported";
  }
  return "OutputMissing";
}

Json pdf_export_error_json(const PdfExportError& e) {
  Json out = Json::object();
  out["kind"] = error_kind_name(e.kind);
  if (e.kind == PdfExportErrorKind::CaptureFailed)
    out["detail"] = {{"capture_failure_kind", capture_failure_name(e.capture)}};
  if (e.kind == PdfExportErrorKind::Io) out["detail"] = {{"io_error_kind", io_failure_kind_name(e.io)}};
  return out;
}

PdfExportState::~PdfExportState() { drop_payload(); }

void PdfExportState::drop_payload() {
  if (payload_) {
    wipe_string(payload_->html);
    wipe_string(payload_->title);
  }
  payload_.reset();
}

Result<void, PdfExportError> PdfExportState::stage_export(std::string html, std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  if (phase_ != SessionPhase::Idle) {
    wipe_string(html);
    wipe_string(title);
    return std::unexpected(error(PdfExportErrorKind::ExportInProgress));
  }
  drop_payload();
  payload_ = StagedPayload{std::move(html), std::move(title)};
  phase_ = SessionPhase::AwaitingReady;
  return {};
}

bool PdfExportState::signal_ready() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != SessionPhase::AwaitingReady) return false;
    phase_ = SessionPhase::Ready;
  }
  ready_.notify_all();
  return true;
}

void PdfExportState::cancel_export() {
  {
    std::lock_guard lock(mutex_);
    drop_payload();
    if (phase_ == SessionPhase::AwaitingReady || phase_ == SessionPhase::Ready) phase_ = SessionPhase::Cancelled;
  }
  ready_.notify_all();
}

void PdfExportState::clear_export() {
  std::lock_guard lock(mutex_);
  drop_payload();
  phase_ = SessionPhase::Idle;
}

std::optional<StagedPayload> PdfExportState::staged_payload() const {
  std::lock_guard lock(mutex_);
  return payload_;
}

std::optional<std::string> PdfExportState::staged_title() const {
  std::lock_guard lock(mutex_);
  if (!payload_) return std::nullopt;
  return payload_->title;
}

SessionPhase PdfExportState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

// The phase is read under the lock the signals change it under, so a signal
// between the look and the sleep is not lost.
bool PdfExportState::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

PdfExportState::WaitOutcome PdfExportState::wait_ready(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  waiting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{waiting_};
  for (;;) {
    if (phase_ == SessionPhase::Ready) return WaitOutcome::Ready;
    if (phase_ == SessionPhase::Cancelled) return WaitOutcome::Cancelled;
    if (ready_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (phase_ == SessionPhase::Ready) return WaitOutcome::Ready;
      if (phase_ == SessionPhase::Cancelled) return WaitOutcome::Cancelled;
      return WaitOutcome::TimedOut;
    }
  }
}

fs::path capture_path_for(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".capture-tmp");
}

Result<void, PdfExportError> finalize_pdf_export(const fs::path& capture, const fs::path& target,
                                                 const std::optional<std::string>& title, bool overwrite) {
  auto finish = [&](Result<void, PdfExportError> r) -> Result<void, PdfExportError> {
    remove_quietly(capture);
    if (!r) log_failure(LogLevel::Error, "pdf_export finalize failed", "finalize_write", error_kind_name(r.error().kind));
    return r;
  };
  auto bytes = fs_sync::read_file(capture);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return finish(std::unexpected(capture_failed(CaptureFailureKind::OutputMissing)));
    return finish(std::unexpected(io(classify_io_error(bytes.error()))));
  }
  if (bytes->size() < 4 || std::string_view(reinterpret_cast<const char*>(bytes->data()), 4) != "%PDF")
    return finish(std::unexpected(capture_failed(CaptureFailureKind::OutputMissing)));
  std::vector<std::uint8_t> out;
  if (auto stamped = stamp_footer(*bytes, title ? std::string_view(*title) : std::string_view("Untitled"))) {
    out = std::move(*stamped);
  } else {
    log_failure(LogLevel::Warn, "pdf_export footer stamp failed; publishing the unstamped capture", "pdf_footer",
                footer_stamp_error_name(stamped.error()));
    out = std::move(*bytes);
  }
  auto written = write_export_file(target, ByteView(out.data(), out.size()), overwrite);
  if (!written) {
    if (written.error().kind == IoErrorKind::AlreadyExists)
      return finish(std::unexpected(error(PdfExportErrorKind::TargetAlreadyExists)));
    return finish(std::unexpected(io(classify_io_error(written.error()))));
  }
  return finish({});
}

namespace {

// The note's HTML and title are wiped on every way out before staging,
// a later argument that does not decode included; staging moves them out.
struct RenderArgs {
  std::string html;
  std::optional<std::string> title;
  std::string target;
  bool overwrite = false;
  RenderArgs() = default;
  RenderArgs(const RenderArgs&) = delete;
  RenderArgs& operator=(const RenderArgs&) = delete;
  ~RenderArgs() {
    wipe_string(html);
    wipe_string(title);
  }
};

// Destination: a parent folder that exists, no folder at the target, and
// nothing there unless it may be replaced.
std::optional<PdfExportError> check_destination(const App& app, const RenderArgs& a) {
  const fs::path target(a.target);
  const fs::path parent = target.parent_path();
  std::error_code ec;
  if (parent.empty() || !fs::is_directory(parent, ec)) return error(PdfExportErrorKind::InvalidDestination);
  if (fs::is_directory(target, ec)) return error(PdfExportErrorKind::InvalidDestination);
  // Never among the application's own files.
  if (destination_in_vault_tree(target, export_protected_roots(app)) != DestinationVerdict::OutsideRoots)
    return error(PdfExportErrorKind::InvalidDestination);
  // Metadata that cannot be read counts as nothing there.
  if (!a.overwrite && fs::exists(fs::status(target, ec)) && !ec)
    return error(PdfExportErrorKind::TargetAlreadyExists);
  return std::nullopt;
}

// The page printed to the capture file, within the state's time limit.
std::optional<CaptureFailureKind> capture_page(App& app, PdfExportState& state, const fs::path& capture) {
  struct Slot {
    std::mutex mutex;
    std::optional<std::promise<std::optional<CaptureFailureKind>>> sender;
    void send(std::optional<CaptureFailureKind> v) {
      std::lock_guard lock(mutex);
      if (!sender) return;
      sender->set_value(v);
      sender.reset();
    }
  };
  auto slot = std::make_shared<Slot>();
  slot->sender.emplace();
  auto reply = slot->sender->get_future();
  const bool handed = app.windows().print_to_pdf(std::string(kWindowLabel), capture.string(),
                                                 [slot](WindowLayer::PrintOutcome outcome) {
                                                   using O = WindowLayer::PrintOutcome;
                                                   switch (outcome) {
                                                     case O::Printed: slot->send(std::nullopt); break;
                                                     case O::NoWebView: slot->send(CaptureFailureKind::Dispatch); break;
                                                     case O::Unsupported: slot->send(CaptureFailureKind::Unsupported); break;
                                                     case O::Failed: slot->send(CaptureFailureKind::NativePrintFailed); break;
                                                   }
                                                 });
  if (!handed) return CaptureFailureKind::Dispatch;
  if (reply.wait_for(state.capture_timeout) != std::future_status::ready) {
    // A late completion finds the slot empty and sends nothing.
    std::lock_guard lock(slot->mutex);
    slot->sender.reset();
    return CaptureFailureKind::Timeout;
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return CaptureFailureKind::ChannelClosed;
  }
}

CommandResult render(CommandCall& call, PdfExportState& state) {
  RenderArgs a;
  {
    auto html = arg_string(call, "html");
    if (!html) return std::unexpected(html.error());
    a.html = std::move(*html);
    auto title = arg_optional_string(call, "title");
    if (!title) return std::unexpected(title.error());
    a.title = std::move(*title);
    auto target = arg_string(call, "targetPath");
    if (!target) return std::unexpected(target.error());
    a.target = std::move(*target);
    auto overwrite = arg_bool(call, "overwrite");
    if (!overwrite) return std::unexpected(overwrite.error());
    a.overwrite = *overwrite;
  }
  if (auto refused = check_destination(call.app, a)) {
    log_failure(LogLevel::Error, "pdf_export destination rejected", "dest_check", error_kind_name(refused->kind));
    return std::unexpected(pdf_export_error_json(*refused));
  }
  if (auto staged = state.stage_export(std::move(a.html), std::move(a.title)); !staged) {
    log_failure(LogLevel::Warn, "pdf_export session already active", "stash", "ExportInProgress");
    return std::unexpected(pdf_export_error_json(staged.error()));
  }
  const auto start = std::chrono::steady_clock::now();
  const fs::path target(a.target);
  const fs::path capture = capture_path_for(target);
  App& app = call.app;
  auto run = [&]() -> Result<void, PdfExportError> {
    WindowSpec spec;
    spec.label = std::string(kWindowLabel);
    spec.title = "Zuvo";
    spec.url = std::string(kPage);
    spec.visible = false;
    if (!app.windows().create_window(spec)) {
      log_failure(LogLevel::Error, "pdf_export hidden window creation failed", "window_create", "WindowCreateFailed");
      return std::unexpected(error(PdfExportErrorKind::WindowCreateFailed));
    }
    apply_capture_protection_to_window(app, std::string(kWindowLabel), true, "pdf_export_window");
    switch (state.wait_ready(std::chrono::steady_clock::now() + state.ready_timeout)) {
      case PdfExportState::WaitOutcome::Ready: break;
      case PdfExportState::WaitOutcome::Cancelled:
        log_failure(LogLevel::Warn, "pdf_export cancelled mid-flight (lock teardown cleared the payload)", "ready_wait",
                    "PayloadMissing");
        return std::unexpected(error(PdfExportErrorKind::PayloadMissing));
      case PdfExportState::WaitOutcome::TimedOut:
        log_failure(LogLevel::Error, "pdf_export hidden window missed the readiness deadline", "ready_wait",
                    "RenderTimeout");
        return std::unexpected(error(PdfExportErrorKind::RenderTimeout));
    }
    // A capture file left by an earlier run that died is not this print's.
    remove_quietly(capture);
    if (auto failed = capture_page(app, state, capture)) {
      remove_quietly(capture);
      log_failure(LogLevel::Error, "pdf_export native capture failed", "capture", "CaptureFailed",
                  {{"capture_failure_kind", std::string(capture_failure_name(*failed))}});
      return std::unexpected(capture_failed(*failed));
    }
    const std::optional<std::string> title = state.staged_title();
    try {
      return finalize_pdf_export(capture, target, title, a.overwrite);
    } catch (...) {
      log_failure(LogLevel::Error, "pdf_export finalize worker panicked or runtime shutdown", "spawn_blocking_join",
                  "JoinFailure");
      remove_quietly(capture);
      return std::unexpected(error(PdfExportErrorKind::JoinFailure));
    }
  };
  const Result<void, PdfExportError> outcome = run();
  if (app.windows().has_window(std::string(kWindowLabel))) app.windows().destroy(std::string(kWindowLabel));
  state.clear_export();
  const uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (outcome) {
    log_event(LogLevel::Info, kLogTarget, "pdf_export capture + atomic publish succeeded",
              {{"event", "pdf_exported"}, {"duration_ms", ms}});
    return Json(nullptr);
  }
  log_failure(LogLevel::Error, "pdf_export failed", "pdf_export", error_kind_name(outcome.error().kind),
              {{"duration_ms", ms}});
  return std::unexpected(pdf_export_error_json(outcome.error()));
}

}  // namespace
}  // namespace zuvo::desktop::pdf_export

namespace zuvo::desktop {

SetupStep pdf_export_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto state = std::make_shared<pdf_export::PdfExportState>();
    app.manage(state);
    // The vault-lock teardown closes the window first, then this.
    std::weak_ptr<pdf_export::PdfExportState> weak = state;
    set_hook_slot(app, &LockHookSlots::close_pdf_export, HookAction([weak] {
                    if (auto s = weak.lock()) s->cancel_export();
                  }));
    return {};
  };
}

namespace {

using pdf_export::PdfExportState;

CommandResult ready_command(CommandCall&, PdfExportState& state) {
  using namespace pdf_export;
  if (state.signal_ready()) return CommandResult(Json(nullptr));
  log_failure(LogLevel::Warn, "pdf_export_ready from a stale or cancelled session", "ready_signal", "PayloadMissing");
  return CommandResult(std::unexpected(pdf_export_error_json(PdfExportError{PdfExportErrorKind::PayloadMissing})));
}

CommandResult payload_command(CommandCall&, PdfExportState& state) {
  using namespace pdf_export;
  auto payload = state.staged_payload();
  if (!payload) {
    log_failure(LogLevel::Warn, "pdf_export_payload requested with no staged session", "payload_fetch",
                "PayloadMissing");
    return CommandResult(std::unexpected(pdf_export_error_json(PdfExportError{PdfExportErrorKind::PayloadMissing})));
  }
  Json out = Json::object();
  out["html"] = payload->html;
  out["title"] = payload->title ? Json(*payload->title) : Json(nullptr);
  return CommandResult(std::move(out));
}

// The plug-in's commands, each answered with the export state.
constexpr CommandEntry<CommandResult (*)(CommandCall&, PdfExportState&)> kPdfExportCommands[] = {
    {"pdf_export_payload", payload_command},
    {"pdf_export_ready", ready_command},
    {"pdf_export_render", pdf_export::render},
};

}  // namespace

std::vector<std::string_view> pdf_export_command_names() { return command_names(kPdfExportCommands); }

Dispatcher pdf_export_dispatcher() {
  return [](CommandCall& call) { return run_on_state<PdfExportState>(kPdfExportCommands, call, "PdfExportState"); };
}

}  // namespace zuvo::desktop
