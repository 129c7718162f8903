#include "desktop/shell/features/recording_runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/recording/recorder.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/meeting_tray.h"
#include "desktop/shell/setup_slots.h"

namespace zuvo::desktop {
namespace {

namespace rec = recording;

constexpr std::string_view kVoiceTarget = "zuvo_desktop_lib::plugins::attachments::voice::commands";
constexpr std::string_view kMeetingTarget = "zuvo_desktop_lib::plugins::attachments::meeting::commands";

Json error_of(const char* kind) { return Json{{"kind", kind}}; }
CommandResult fail(const char* kind) { return CommandResult(std::unexpected(error_of(kind))); }

const char* start_error_kind(rec::CaptureStartError e) {
  switch (e) {
    case rec::CaptureStartError::NoInputDevice: return "noInputDevice";
    case rec::CaptureStartError::CaptureFailed: return "captureFailed";
    default: return "unsupportedSampleRate";
  }
}

// A recording's background importer: a thread of its own, its result in a
// future; nobody has to wait for it.
template <typename T>
std::future<T> spawn_importer(std::function<T()> body) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  std::thread([p = std::move(promise), body = std::move(body)]() mutable { p.set_value(body()); }).detach();
  return future;
}

struct VoiceRecording {
  rec::StopSender stop;
  rec::OutcomeReceiver outcome;
  std::thread thread;
  std::future<uint64_t> importer;
};
// A recording still running when the application goes is discarded and its
// capture thread ended first, so nothing calls into a finished application.
template <typename Recording>
void end_at_exit(std::optional<Recording>& r) {
  if (!r) return;
  r->stop.send(true);
  if (r->thread.joinable()) r->thread.join();
  r->importer.wait_for(std::chrono::seconds(5));
  r.reset();
}

struct VoiceState {
  std::mutex mutex;
  std::optional<VoiceRecording> recording;
  ~VoiceState() { end_at_exit(recording); }
};

struct MeetingSession {
  rec::StopSender stop;
  rec::OutcomeReceiver outcome;
  std::thread thread;
  std::future<std::vector<Json>> importer;
};
struct MeetingState {
  std::mutex mutex;
  std::optional<MeetingSession> session;
  ~MeetingState() { end_at_exit(session); }
};

// The input the recordings open; tests of the host replace nothing here:
// the sound server they run is the machine's.
rec::InputFacility input_facility() { return rec::sound_server_input(); }

// Stores samples as a mono WAV attachment of the vault active now: a lock,
// and a switch to another vault, discard the recording before its vault
// locks. With none active the import's own "Locked" answers.
CommandResult import_recording(App& app, rec::Samples samples, uint32_t rate, const std::string& filename) {
  std::vector<uint8_t> wav = rec::encode_wav(samples, rate, 1);
  rec::wipe(samples);
  auto wipe_wav = [&] {
    if (!wav.empty()) secure_wipe(wav.data(), wav.size());
  };
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) {
    wipe_wav();
    return fail("internal");
  }
  const std::optional<VaultId> active = handles->state->slots.active_id();
  if (!active) {
    wipe_wav();
    const attachments::ImportFailure locked{attachments::AttachmentImportError::Locked, std::nullopt};
    return CommandResult(std::unexpected(Json{{"kind", "import"}, {"detail", Json(attachments::error_record(locked))}}));
  }
  auto root = resolve_vault_root_io(*handles->paths, *active);
  if (!root) {
    wipe_wav();
    return fail("internal");
  }
  attachments::AttachmentsContext ctx = attachments_context(*handles);
  attachments::AttachmentImportRequest request;
  request.source.kind = attachments::ImportSource::Kind::Bytes;
  request.source.bytes = std::move(wav);
  request.source.filename = filename;
  request.vault_root = *root;
  auto result = run_to_end(attachments::attachment_import(ctx, std::move(request)));
  if (!result) return CommandResult(std::unexpected(Json{{"kind", "import"}, {"detail", Json(attachments::error_record(result.error()))}}));
  return CommandResult(Json(attachments::to_json(*result)));
}

// ---- voice

uint64_t voice_clip_importer(App& app, std::shared_ptr<rec::ClipChannel> channel) {
  uint64_t stored = 0;
  while (auto clip = channel->receive()) {
    auto r = import_recording(app, std::move(clip->samples), clip->rate, "Voice note.wav");
    if (r) {
      app.emit("voice-record:clip", *r);
      ++stored;
    } else {
      log_event(LogLevel::Warn, kVoiceTarget, {{"message", "continuation clip import failed"}, {"stage", "voice_record"}});
      app.emit("voice-record:clip-failed", Json(nullptr));
    }
  }
  return stored;
}

CommandResult voice_record_start(App& app) {
  auto handles = app.state<UnlockHandles>();
  auto voice = app.state<VoiceState>();
  auto meeting = app.state<MeetingState>();
  if (!handles || !handles->state || !voice || !meeting) return fail("internal");
  if (handles->state->slots.focused_kind() != SlotKind::Unlocked) return fail("locked");
  if (!handles->state->slots.active_id()) return fail("locked");
  std::lock_guard lock(voice->mutex);
  if (voice->recording) return fail("alreadyRecording");
  {
    std::lock_guard meeting_lock(meeting->mutex);
    if (meeting->session) return fail("alreadyRecording");
  }
  auto step = std::make_shared<std::atomic<int16_t>>(-1);
  rec::LevelCallback on_level = [&app, step](float level, std::optional<float>) {
    const int16_t s = rec::level_step(level);
    if (step->exchange(s) != s) app.emit("voice-record:level", Json(level));
  };
  auto channel = std::make_shared<rec::ClipChannel>();
  auto importer = spawn_importer<uint64_t>([&app, channel] { return voice_clip_importer(app, channel); });
  rec::CaptureThread t = rec::spawn_capture_thread(input_facility(), std::move(on_level), rec::send_clip(channel));
  // An input that cannot be recorded from is refused now, not only at the stop.
  if (auto open = rec::await_capture_open(t, rec::kCaptureOpenLimit); !open) return fail(start_error_kind(open.error()));
  voice->recording.emplace(VoiceRecording{std::move(t.stop), std::move(t.outcome), std::move(t.thread), std::move(importer)});
  log_event(LogLevel::Debug, kVoiceTarget, {{"stage", "voice_record"}, {"event", "started"}});
  return CommandResult(Json(nullptr));
}

std::optional<VoiceRecording> take_voice(VoiceState& voice) {
  std::lock_guard lock(voice.mutex);
  std::optional<VoiceRecording> r = std::move(voice.recording);
  voice.recording.reset();
  return r;
}

// Finishes the capture and reads its outcome: the last piece, or the answer.
Result<rec::CaptureFinished, const char*> finish_capture(rec::StopSender& stop, rec::OutcomeReceiver& outcome,
                                                         std::thread& thread) {
  stop.send(false);
  if (thread.joinable()) thread.join();
  auto o = outcome.take();
  if (!o || std::holds_alternative<rec::CaptureDiscarded>(*o)) return std::unexpected("internal");
  if (auto* e = std::get_if<rec::CaptureStartError>(&*o)) return std::unexpected(start_error_kind(*e));
  return std::move(std::get<rec::CaptureFinished>(*o));
}

CommandResult voice_record_stop(App& app, const std::optional<std::string>& filename) {
  auto voice = app.state<VoiceState>();
  if (!voice) return fail("internal");
  auto r = take_voice(*voice);
  if (!r) return fail("notRecording");
  auto finished = finish_capture(r->stop, r->outcome, r->thread);
  if (!finished) return fail(finished.error());
  const uint64_t stored = r->importer.get();
  rec::Samples piece = std::move(finished->samples);
  if (piece.empty()) return stored == 0 ? fail("emptyRecording") : CommandResult(Json(nullptr));
  if (stored == 0 && rec::peak_of(piece) < rec::kSilencePeak) {
    rec::wipe(piece);
    return fail("silentRecording");
  }
  auto reply = import_recording(app, std::move(piece), finished->rate, filename.value_or("Voice note.wav"));
  if (!reply) return reply;
  log_event(LogLevel::Debug, kVoiceTarget, {{"stage", "voice_record"}, {"event", "stored"}});
  return reply;
}

CommandResult voice_record_cancel(App& app) {
  auto voice = app.state<VoiceState>();
  if (!voice) return CommandResult(Json(nullptr));
  auto r = take_voice(*voice);
  if (!r) return CommandResult(Json(nullptr));
  r->stop.send(true);
  if (r->thread.joinable()) r->thread.join();
  r->importer.wait();
  log_event(LogLevel::Debug, kVoiceTarget, {{"stage", "voice_record"}, {"event", "canceled"}});
  return CommandResult(Json(nullptr));
}

// Discards without waiting: the capture thread wipes what it holds and ends,
// the importer ends after the clips already queued.
template <typename Recording>
void discard_detached(std::optional<Recording>& r) {
  if (!r) return;
  r->stop.send(true);
  if (r->thread.joinable()) r->thread.detach();
  r.reset();
}

// ---- meeting

struct TapSilenceMonitor {
  std::chrono::steady_clock::duration threshold = std::chrono::seconds(20);
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  bool mic_heard = false;
  bool reported = false;
};

struct MeetingLevelContext {
  App* app = nullptr;
  std::chrono::steady_clock::time_point started_at;
  std::atomic<int16_t> last_level_step{-1};
  std::atomic<int16_t> last_elapsed_second{-1};
  std::mutex monitor_mutex;
  TapSilenceMonitor monitor;
};

// The float nearest to 64/32767.
constexpr float kSilenceLevel = 64.0f / 32767.0f;

void meeting_on_level(MeetingLevelContext& ctx, float mic_level, std::optional<float> tap_level) {
  const int16_t s = rec::level_step(mic_level);
  if (ctx.last_level_step.exchange(s) != s) ctx.app->emit("meeting:level", Json(mic_level));
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started_at).count());
  };
  const int16_t second = static_cast<int16_t>(std::min<uint64_t>(elapsed(), 32767));
  if (ctx.last_elapsed_second.exchange(second) != second) meeting_tray_set_elapsed(*ctx.app, elapsed());
  if (!tap_level) return;
  std::lock_guard lock(ctx.monitor_mutex);
  TapSilenceMonitor& m = ctx.monitor;
  const auto now = std::chrono::steady_clock::now();
  if (mic_level >= kSilenceLevel) m.mic_heard = true;
  if (*tap_level >= kSilenceLevel) {
    m.silent_since.reset();
    m.reported = false;
  } else if (m.mic_heard) {
    if (!m.silent_since) m.silent_since = now;
    else if (!m.reported && now - *m.silent_since >= m.threshold) {
      m.reported = true;
      ctx.app->emit("meeting:tap-silence", Json(nullptr));
    }
  }
}

std::vector<Json> meeting_clip_importer(App& app, std::shared_ptr<rec::ClipChannel> channel) {
  std::vector<Json> stored;
  while (auto clip = channel->receive()) {
    auto r = import_recording(app, std::move(clip->samples), clip->rate, "Meeting.wav");
    if (r) {
      app.emit("meeting:clip", *r);
      stored.push_back(std::move(*r));
    } else {
      log_event(LogLevel::Warn, kMeetingTarget, {{"message", "clip import failed"}, {"stage", "meeting_session"}});
      app.emit("meeting:clip-failed", Json(nullptr));
    }
  }
  return stored;
}

CommandResult meeting_session_start(App& app) {
  auto handles = app.state<UnlockHandles>();
  auto voice = app.state<VoiceState>();
  auto meeting = app.state<MeetingState>();
  if (!handles || !handles->state || !voice || !meeting) return fail("internal");
  if (handles->state->slots.focused_kind() != SlotKind::Unlocked) return fail("locked");
  {
    std::lock_guard lock(voice->mutex);
    if (voice->recording) return fail("alreadyRecording");
  }
  std::lock_guard lock(meeting->mutex);
  if (meeting->session) return fail("alreadyRecording");
  if (handles->state->slots.focused_kind() != SlotKind::Unlocked) return fail("locked");
  if (!handles->state->slots.active_id()) return fail("locked");
  auto ctx = std::make_shared<MeetingLevelContext>();
  ctx->app = &app;
  ctx->started_at = std::chrono::steady_clock::now();
  auto channel = std::make_shared<rec::ClipChannel>();
  auto importer =
      spawn_importer<std::vector<Json>>([&app, channel] { return meeting_clip_importer(app, channel); });
  rec::LevelCallback on_level = [ctx](float mic, std::optional<float> tap) { meeting_on_level(*ctx, mic, tap); };
  rec::CaptureThread t = rec::spawn_capture_thread(input_facility(), std::move(on_level), rec::send_clip(channel));
  // An input that cannot be recorded from is refused before the tray icon
  // shows a meeting.
  if (auto open = rec::await_capture_open(t, rec::kCaptureOpenLimit); !open) return fail(start_error_kind(open.error()));
  meeting->session.emplace(MeetingSession{std::move(t.stop), std::move(t.outcome), std::move(t.thread), std::move(importer)});
  meeting_tray_show(app);
  // The first tick may have come before the first meeting's icon existed:
  // the next one sets the clock again.
  ctx->last_elapsed_second.store(-1);
  app.emit("meeting:source", Json(false));
  log_event(LogLevel::Debug, kMeetingTarget, {{"stage", "meeting_session"}, {"event", "started"}});
  return CommandResult(Json(nullptr));
}

std::optional<MeetingSession> take_meeting(MeetingState& meeting) {
  std::lock_guard lock(meeting.mutex);
  std::optional<MeetingSession> s = std::move(meeting.session);
  meeting.session.reset();
  return s;
}

CommandResult meeting_session_stop(App& app) {
  auto meeting = app.state<MeetingState>();
  if (!meeting) return fail("internal");
  auto s = take_meeting(*meeting);
  if (!s) return fail("notRecording");
  meeting_tray_hide(app);
  auto finished = finish_capture(s->stop, s->outcome, s->thread);
  if (!finished) return fail(finished.error());
  std::vector<Json> clips = s->importer.get();
  if (!finished->samples.empty()) {
    auto r = import_recording(app, std::move(finished->samples), finished->rate, "Meeting.wav");
    if (!r) return r;
    app.emit("meeting:clip", *r);
    clips.push_back(std::move(*r));
  }
  if (clips.empty()) return fail("emptyRecording");
  log_event(LogLevel::Debug, kMeetingTarget,
            {{"stage", "meeting_session"}, {"event", "stored"}, {"clips", std::to_string(clips.size())}});
  Json list = Json::array();
  for (auto& c : clips) list.push_back(std::move(c));
  return CommandResult(Json{{"clips", std::move(list)}});
}

CommandResult meeting_session_cancel(App& app) {
  meeting_tray_hide(app);
  auto meeting = app.state<MeetingState>();
  if (!meeting) return CommandResult(Json(nullptr));
  auto s = take_meeting(*meeting);
  if (!s) return CommandResult(Json(nullptr));
  s->stop.send(true);
  if (s->thread.joinable()) s->thread.join();
  s->importer.wait();
  log_event(LogLevel::Debug, kMeetingTarget, {{"stage", "meeting_session"}, {"event", "canceled"}});
  return CommandResult(Json(nullptr));
}

}  // namespace

namespace {

// The recording commands of "attachments", each with its handler.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"voice_record_start", [](CommandCall& call) { return voice_record_start(call.app); }},
    {"voice_record_stop",
     [](CommandCall& call) {
       auto name = arg_optional_string(call, "filename");
       if (!name) return CommandResult(std::unexpected(name.error()));
       return voice_record_stop(call.app, *name);
     }},
    {"voice_record_cancel", [](CommandCall& call) { return voice_record_cancel(call.app); }},
    {"meeting_session_start", [](CommandCall& call) { return meeting_session_start(call.app); }},
    {"meeting_session_stop", [](CommandCall& call) { return meeting_session_stop(call.app); }},
    {"meeting_session_cancel", [](CommandCall& call) { return meeting_session_cancel(call.app); }},
};

}  // namespace

std::vector<std::string_view> recording_command_names() { return command_names(kCommands); }

std::optional<CommandResult> recording_command(CommandCall& call) { return run_from_table(kCommands, call); }

void voice_on_lock(App& app) {
  auto voice = app.state<VoiceState>();
  if (!voice) return;
  std::unique_lock lock(voice->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    discard_detached(voice->recording);
    return;
  }
  // A command holds it: the discard follows as soon as it is free.
  std::thread([voice] {
    std::lock_guard later(voice->mutex);
    discard_detached(voice->recording);
  }).detach();
}

void meeting_on_lock(App& app) {
  meeting_tray_hide(app);
  auto meeting = app.state<MeetingState>();
  if (!meeting) return;
  std::unique_lock lock(meeting->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    discard_detached(meeting->session);
    return;
  }
  std::thread([meeting] {
    std::lock_guard later(meeting->mutex);
    discard_detached(meeting->session);
  }).detach();
}

// Step 10: the states "voice" and "meeting", and the lock hook's recordings.
void register_recording_states(App& app) {
  app.manage(std::make_shared<VoiceState>());
  app.manage(std::make_shared<MeetingState>());
  set_hook_slot(app, &LockHookSlots::stop_recordings, HookAction([&app] {
                  voice_on_lock(app);
                  meeting_on_lock(app);
                }));
}

}  // namespace zuvo::desktop
