// "local-inference" bound to the host: the engines and states its set-up
// builds, its command table (a handler a command), the tag
// model's idle-release passes on the host's clock and the lock step in the
// lock hooks. A transcription's segments go to the calling window on its
// "onSegment" channel.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "core/command_table.h"
#include "core/inference/remote_engine.h"
#include "core/paths.h"
#include "core/plugins/local_inference/commands.h"
#include "core/plugins/local_inference/model_commands.h"
#include "core/plugins/local_inference/seed_job.h"
#include "core/plugins/local_inference/transcription.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/plugins/local_inference/tag_commands.h"
#include "protocol/secure.h"
#include "core/plugins/agent_memory/commands.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/local_inference/seed_outline.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/setters.h"
#include "core/plugins/vault_indices/indices_store.h"
#include "core/vault_io.h"
#include "desktop/runtime/files.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/runtime/logging.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/ocr_backlog.h"

namespace zuvo::desktop {
namespace {

namespace li = local_inference;
using inference::InferenceErrorCode;

// Switching auto-tagging off asks every engine to drop its tag model.
class EngineTagModelRelease final : public prefs::TagModelRelease {
 public:
  // Takes the state weakly, so installing this object in the preferences code does not lengthen
  // the life of the engines.
  explicit EngineTagModelRelease(std::weak_ptr<inference::InferenceState> state) : state_(std::move(state)) {}
  void release_tag_models() override {
    // The lock holds the state for the length of the call. Once the state has gone there is no
    // model left to drop, and the call does nothing.
    if (auto state = state_.lock()) state->release_tag_models();
  }

 private:
  std::weak_ptr<inference::InferenceState> state_;
};

// The managed states the commands take.
struct LocalInferenceRuntime {
  // Filled once by the set-up. The dispatcher hands each command a copy, so the vault it adds
  // there never lands in this one.
  li::LocalInferenceContext ctx;
  // One registry for the whole run: seed_memory_cancel has to find the job that an earlier
  // seed_memory_generate registered and is still running.
  std::shared_ptr<li::SeedJobs> seed_jobs = std::make_shared<li::SeedJobs>();
};

// Wraps a bare kind, with the rest of the error left empty. The text is parsed again so that the
// window receives a JSON value and not a string holding JSON.
Json seed_error(li::SeedErrorKind kind) { return Json::parse(li::seed_error_json({kind, {}})); }

// What the seed-memory commands read of the active vault.
li::SeedSources seed_sources(App& app) {
  // The callbacks keep a plain pointer to the app, which must therefore outlive them. Each one
  // looks up the unlock handles when it is called, not here, so a vault locked between two steps
  // of a job is noticed at the next step.
  li::SeedSources s;
  App* host = &app;
  s.prefs = [host]() -> asio::awaitable<Result<li::SeedPrefs, li::SeedErrorKind>> {
    auto handles = host->state<UnlockHandles>();
    // The handles can exist without a state or paths, so all three are tested before the
    // dereferences below. A missing one counts as a locked vault.
    if (!handles || !handles->state || !handles->paths) co_return std::unexpected(li::SeedErrorKind::SlotNotUnlocked);
    auto prefs = co_await prefs::read_active_prefs(*handles->paths, *handles->state, local_vault_io());
    // A vault that was locked by the time of the read keeps its own error. The other read failures
    // are folded into VaultUnreadable.
    if (!prefs)
      co_return std::unexpected(prefs.error().kind == prefs::PrefsReadErrorKind::SlotNotUnlocked
                                    ? li::SeedErrorKind::SlotNotUnlocked
                                    : li::SeedErrorKind::VaultUnreadable);
    co_return li::SeedPrefs{prefs->ai_enabled, prefs->ai_excluded_folders};
  };
  // Has no error to return: without a search runtime or its indices the list is simply empty,
  // which looks the same as a vault with no notes.
  s.note_table = [host] {
    std::vector<li::OutlineInput> notes;
    if (auto search = host->state<SearchRuntime>(); search && search->indices) {
      for (auto& [id, entry] : vault_indices::indices_snapshot(*search->indices)) {
        // The live flag is passed on and not filtered here, so the builder of the outline receives
        // entries that are not live too and has to judge them itself.
        li::OutlineInput n{id, entry.live, entry.folder, entry.title, {}};
        // Tags go out in their display form, not as the whole tag record.
        for (const auto& t : entry.tags) n.tags.push_back(t.display);
        notes.push_back(std::move(n));
      }
    }
    return notes;
  };
  s.memory_rows = [host]() -> asio::awaitable<Result<std::vector<li::SeedMemoryRow>, li::SeedErrorKind>> {
    auto handles = host->state<UnlockHandles>();
    // Unlike the preferences above, missing handles are reported here as VaultUnreadable and not
    // as SlotNotUnlocked.
    if (!handles || !handles->state || !handles->paths) co_return std::unexpected(li::SeedErrorKind::VaultUnreadable);
    agent_memory::MemoryCommandContext mc{*handles->state, *handles->paths, local_vault_io(), handles->hooks};
    auto listed = co_await agent_memory::memory_list(mc);
    if (!listed) co_return std::unexpected(li::SeedErrorKind::VaultUnreadable);
    std::vector<li::SeedMemoryRow> rows;
    for (const auto& r : (*listed)["rows"]) {
      // A key missing from the row takes the default given here: an empty id, creation time 0, not
      // quarantined. A row without "quarantined" therefore counts as a normal one.
      li::SeedMemoryRow row{r.value("id", ""), std::nullopt, r.value("created_at", uint64_t{0}),
                            r.value("quarantined", false)};
      // Origin stays empty unless it is a string, so an absent or null origin is told apart from
      // an empty one.
      if (r.contains("origin") && r["origin"].is_string()) row.origin = r["origin"].get<std::string>();
      rows.push_back(std::move(row));
    }
    co_return rows;
  };
  // Locked vault and failed read both come back as no text, so the caller cannot tell them apart
  // and can only pass over the row.
  s.memory_text = [host](std::string id) -> asio::awaitable<std::optional<std::string>> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) co_return std::nullopt;
    agent_memory::MemoryCommandContext mc{*handles->state, *handles->paths, local_vault_io(), handles->hooks};
    auto text = co_await agent_memory::memory_read(mc, std::move(id));
    if (!text) co_return std::nullopt;
    co_return std::move(*text);
  };
  // The active vault's notes folder, found below the application's folder
  // as the note reads find it: a vault folder that has gone fails here, not
  // as one unreadable note after another.
  s.notes_dir = [host]() -> asio::awaitable<bool> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) co_return false;
    // The handles may be complete while no slot is active, so the id is tested separately before
    // it is used to find the folder.
    const auto id = handles->state->slots.active_id();
    if (!id) co_return false;
    auto dir = co_await zuvo::notes_dir(local_vault_io(), *handles->paths, *id);
    co_return dir.has_value();
  };
  // The same rule as for memory_text: one empty answer for a locked vault and for a note that
  // could not be read.
  s.read_note = [host](std::string note_id) -> asio::awaitable<std::optional<std::string>> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) co_return std::nullopt;
    notes::NotesContext nc = notes_context(*handles);
    auto text = co_await notes::note_read(nc, std::move(note_id));
    if (!text) co_return std::nullopt;
    co_return std::move(*text);
  };
  return s;
}

// What the transcription commands read of the active vault.
li::TranscriptionSources transcription_sources(App& app) {
  // As with the seed sources, the handles are looked up at each call and the app must outlive the
  // callbacks.
  li::TranscriptionSources s;
  App* host = &app;
  // The vault whose preferences these are: active before and after the read.
  s.enabled = [host]() -> asio::awaitable<std::optional<std::pair<VaultId, bool>>> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) co_return std::nullopt;
    // Taken before the read suspends, because the active vault can change while the file is being
    // read.
    const auto before = handles->state->slots.active_id();
    auto prefs = co_await prefs::read_active_prefs(*handles->paths, *handles->state, local_vault_io());
    // With vault A active before the read and B after it, the two ids differ and nothing is
    // returned, so the setting of one vault is never credited to the other. Locking during the
    // read has the same effect, as the second id is then empty.
    if (!prefs || !before || handles->state->slots.active_id() != before) co_return std::nullopt;
    co_return std::pair<VaultId, bool>(*before, prefs->transcription_enabled);
  };
  s.active = [host]() -> Result<ActiveVault, ActiveVaultError> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) return std::unexpected(ActiveVaultError::NotUnlocked);
    // Id and location come from one call without a suspension between them, so they belong to the
    // same vault.
    return handles->state->slots.active_vault_in(*handles->paths);
  };
  s.refresh_search = [host](std::string id) -> asio::awaitable<void> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) co_return;
    // The documents are refreshed first and the index is persisted after, so that the stored index
    // includes the new transcript. In the reverse order the change would wait for a later persist.
    co_await refresh_transcript_search_docs(*host, *handles, id);
    // Looked up after the wait above. Without a search runtime there is no index to persist, and
    // the step ends without an error.
    auto rt = host->state<SearchRuntime>();
    if (!rt || !rt->search) co_return;
    search::SearchSyncContext sctx{*handles->state, *rt->search, local_vault_io(), *handles->paths, rt->attachments};
    co_await search::persist_search_index_step(sctx);
  };
  return s;
}

// The outline of the active vault's notes, or why there is none.
Result<li::SeedOutline, li::SeedErrorKind> active_seed_outline(App& app) {
  // Runs the preference read to its end on the calling thread, then builds the outline from the
  // note table. The checks go from locked or unreadable vault to AI switched off, and the first
  // that fails decides the error.
  auto sources = seed_sources(app);
  auto prefs = run_to_end(sources.prefs());
  if (!prefs) return std::unexpected(prefs.error());
  // Tested before the note table is read, so with AI switched off no titles, folders or tags are
  // gathered.
  if (!prefs->ai_enabled) return std::unexpected(li::SeedErrorKind::AiDisabled);
  std::vector<std::string> excluded;
  // The folders are brought to the normal prefix form before they reach the builder, since the
  // preferences hold them as they were stored.
  for (const auto& f : prefs->excluded_folders) excluded.push_back(prefs::normalize_folder_prefix(f));
  return li::build_seed_payload(sources.note_table(), excluded);
}

// One idle-release pass of the tag model, 600 s on the host's clock after
// the suggestion that started it.
void start_tag_idle_release(App& app) {
  auto clock = host_clock(app);
  // Held weakly through the wait, so a pending pass does not keep the engines in memory. Before
  // the set-up this is empty and the pass releases nothing.
  std::weak_ptr<inference::InferenceState> weak = local_inference_state(app);
  // Fixed now, not when the coroutine first runs. A call at 5,000 ms on the host's clock is due at
  // 605,000 ms, however late the pass is scheduled.
  const uint64_t due = clock->monotonic_ms() + li::kTagIdleReleaseMs;
  // Counted before the spawn, so the clock knows of the pass even while it is still queued. It
  // pairs with task_ended at the end of the pass.
  clock->task_started();
  // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would live in the lambda object, which is destroyed when
  // this function returns, long before the wait is over.
  auto pass = [](std::shared_ptr<HostClock> clock, std::weak_ptr<inference::InferenceState> weak,
                 uint64_t due) -> asio::awaitable<void> {
    co_await clock->wait_until(due);
    // The release waits for a suggestion still holding the engine.
    if (auto state = weak.lock()) {
      // The time is read again after the wait, as the pass may wake later than it was due. The
      // closure owns the state, so the engines stay alive while the release runs.
      auto release = [state, now = clock->monotonic_ms()] { return li::tag_idle_release(*state, now); };
      // The release can block for as long as a suggestion lasts, so it is moved off the I/O
      // context, whose other coroutines would otherwise stand still.
      co_await run_blocking(std::move(release));
    }
    // Outside the condition above, so that the count is also given back when the state has gone.
    clock->task_ended();
  };
  // Detached: the caller gets no handle to the pass and does not wait for it, so a suggestion can
  // answer straight away.
  asio::co_spawn(core_io(), pass(std::move(clock), std::move(weak), due), asio::detached);
}

// What suggest_tags reads of the active vault.
li::TagSources tag_sources(App& app) {
  // Besides the vault reads it supplies the clock and the start of an idle pass, which lets
  // suggest_tags work without knowing the host.
  li::TagSources s;
  App* host = &app;
  s.prefs = [host]() -> asio::awaitable<std::optional<li::TagPrefs>> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths) co_return std::nullopt;
    auto prefs = co_await prefs::read_active_prefs(*handles->paths, *handles->state, local_vault_io());
    if (!prefs) co_return std::nullopt;
    // All three values come from one read, so the switches and the excluded folders belong to the
    // same saved preferences.
    co_return li::TagPrefs{prefs->ai_enabled, prefs->auto_tag_enabled, prefs->ai_excluded_folders};
  };
  // The stored text gives the folder only and is wiped at once.
  s.note_folder = [host](std::string note_id) -> asio::awaitable<std::optional<std::string>> {
    auto handles = host->state<UnlockHandles>();
    if (!handles || !handles->state || !handles->paths || !handles->state->slots.active_id()) co_return std::nullopt;
    notes::NotesContext nc = notes_context(*handles);
    auto text = co_await notes::note_read(nc, std::move(note_id));
    if (!text) co_return std::nullopt;
    // Copied into a string of its own, which is why the note text can be wiped before the answer
    // goes back.
    std::string folder = prefs::note_folder_from_frontmatter(*text);
    // Covers the capacity and not just the size, so bytes in the spare part of the buffer are
    // overwritten as well.
    if (text->capacity() != 0) secure_wipe(text->data(), text->capacity());
    co_return folder;
  };
  s.clock_ms = [host] { return host_clock(*host)->monotonic_ms(); };
  // The ten minutes count from the moment suggest_tags calls this, not from the building of the
  // sources.
  s.start_idle_release = [host] { start_tag_idle_release(*host); };
  return s;
}

// Has one entry for each name in kCommands, with hyphens in place of underscores. A new command
// needs an entry in both tables, and the order here is the order in the capability document.
constexpr std::string_view kPermissionOrder[] = {
    "infer",          "infer-ambient",        "infer-batch",    "chat-stop",        "transcribe",
    "read-transcript", "suggest-tags",        "set-model-path", "get-model-path",   "ai-capability-report",
    "get-ai-endpoint", "set-ai-endpoint",     "list-provider-models", "download-model", "cancel-model-download",
    "remove-model",   "seed-memory-status",   "seed-memory-payload", "seed-memory-generate", "seed-memory-cancel"};

// Builds the text that the set-up registers as its last step. The window list names "main" and no
// other window.
std::string capability_document() {
  Json doc = Json::object();
  doc["identifier"] = "local-inference";
  doc["description"] =
      "On-device inference for the main window: no file, dialog or clipboard rights; network use "
      "is limited to the provider the user named and to model downloads the user started.";
  doc["windows"] = {"main"};
  Json perms = Json::array();
  // The entry "infer" becomes "local-inference:allow-infer".
  for (auto c : kPermissionOrder) perms.push_back("local-inference:allow-" + std::string(c));
  doc["permissions"] = perms;
  return doc.dump();
}

// Inference errors travel as a bare string, the code's interface name, while the store, endpoint
// and seed errors below and above are parsed from JSON text.
Json error_value(InferenceErrorCode code) { return Json(std::string(inference::error_code_interface_name(code))); }

Json store_error(const inference::ModelStoreError& e) { return Json::parse(inference::serialize_model_store_error(e)); }

// The shared file hasher, its failure as the store's class.
Result<inference::Digest, zuvo::IoFailureKind> hash_model_file(const std::filesystem::path& path) {
  // Matches the digest callback of the context, so model files are checked with the same hashing
  // code as other files.
  auto hex = sha256_file(path);
  // The error number is turned into an I/O error first and then classified, because the model
  // store works with the class of a failure and not with the number.
  if (!hex) return std::unexpected(classify_io_error(io_error_from_errno(hex.error().value(), "sha256")));
  inference::Digest d{};
  // Copies as many elements as the digest holds, from the front. The hasher's result must be at
  // least that long, since the copy does not test it.
  std::copy(hex->begin(), hex->begin() + static_cast<std::ptrdiff_t>(d.size()), d.begin());
  return d;
}

Json endpoint_error(const inference::AiEndpointError& e) {
  return Json::parse(inference::endpoint_error_json(e).dump());
}

// "maxNewTokens": absent or null is none; otherwise a non-negative integer.
Result<std::optional<size_t>, Json> budget_arg(const CommandCall& call) {
  // An empty optional is a success here and means that the caller set no budget. It must not be
  // confused with the error side of the result.
  if (!call.args.is_object() || !call.args.contains("maxNewTokens") || call.args["maxNewTokens"].is_null())
    return std::optional<size_t>{};
  const Json& v = call.args["maxNewTokens"];
  // Tests the JSON type and not just the value: 64 passes and so does 0, while -1, 1.5 and \"64\"
  // are refused.
  if (!v.is_number_unsigned()) return std::unexpected(invalid_args(call, "maxNewTokens", "expected a non-negative integer"));
  return std::optional<size_t>(v.get<size_t>());
}

// One entry of the wrong type refuses the whole list: [\"a\", 3] is an error and \"a\" is not run
// alone. An empty list passes and gives an empty vector.
Result<std::vector<std::string>, Json> prompts_arg(const CommandCall& call) {
  if (!call.args.is_object() || !call.args.contains("prompts") || !call.args["prompts"].is_array())
    return std::unexpected(invalid_args(call, "prompts", "expected a list of strings"));
  std::vector<std::string> out;
  for (const auto& p : call.args["prompts"]) {
    if (!p.is_string()) return std::unexpected(invalid_args(call, "prompts", "expected a list of strings"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// A batch's progress messages go to the calling window as events of its
// channel: {"channel": id, "message": count}.
std::function<void(uint32_t)> progress_channel(const CommandCall& call) {
  // Without a channel an empty function is returned, which must be tested before it is called, as
  // calling an empty std::function throws.
  if (!call.args.is_object() || !call.args.contains("onProgress") || call.args["onProgress"].is_null()) return {};
  Json id = call.args["onProgress"];
  App* app = &call.app;
  std::string window = call.window;
  // Window and channel id are copied into the closure, so it does not depend on the call object.
  // The app is held by pointer and must outlive it.
  return [app, window, id](uint32_t n) {
    Json payload = Json::object();
    payload["channel"] = id;
    payload["message"] = n;
    app->emit_to(window, "local-inference://channel", payload);
  };
}

// A seed job's progress: {"channel": id, "message": {phase, done, total}}.
std::function<void(std::string)> seed_progress_channel(const CommandCall& call) {
  if (!call.args.is_object() || !call.args.contains("onProgress") || call.args["onProgress"].is_null()) return {};
  Json id = call.args["onProgress"];
  App* app = &call.app;
  std::string window = call.window;
  return [app, window, id](std::string message) {
    Json payload = Json::object();
    payload["channel"] = id;
    // The job hands over its progress as JSON text. Parsing it here gives the window an object
    // with fields instead of a quoted string.
    payload["message"] = Json::parse(message);
    app->emit_to(window, "local-inference://channel", payload);
  };
}

// Each decoded segment to the calling window: {"channel": id, "message": text}.
li::SegmentOut segment_channel(const CommandCall& call) {
  if (!call.args.is_object() || !call.args.contains("onSegment") || call.args["onSegment"].is_null()) return {};
  Json id = call.args["onSegment"];
  App* app = &call.app;
  std::string window = call.window;
  return [app, window, id](std::string_view text) {
    Json payload = Json::object();
    payload["channel"] = id;
    // The view may point into a buffer that the decoder uses again, so the text is copied into the
    // payload before the event is sent.
    payload["message"] = std::string(text);
    app->emit_to(window, "local-inference://channel", payload);
  };
}

// Serves both transcript commands, which share the attachment id and the sources. The name decides
// between reading a stored transcript and making one.
CommandResult transcript_command(CommandCall& call, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  const std::string& c = call.command;
  auto id = arg_string(call, "attachmentId");
  if (!id) return CommandResult(std::unexpected(id.error()));
  const auto sources = transcription_sources(call.app);
  if (c == "read_transcript") {
    auto text = run_to_end(li::read_transcript(sources, std::move(*id)));
    if (!text) return CommandResult(std::unexpected(error_value(text.error())));
    // Two layers: the outer result has already been tested, and the inner optional is empty when
    // there is no transcript, which the window sees as null and not as an error.
    return CommandResult(*text ? Json(std::move(**text)) : Json(nullptr));
  }
  // The segments go out while this call is running, and the answer carries the text once more as a
  // whole, so a window without a channel loses nothing.
  auto text = run_to_end(li::transcribe(ctx, sources, std::move(*id), segment_channel(call)));
  if (!text) return CommandResult(std::unexpected(error_value(text.error())));
  return CommandResult(Json(std::move(*text)));
}

CommandResult seed_memory_payload_command(CommandCall& call, const li::LocalInferenceContext&,
                                          li::SeedJobs&) {
  // Starts no job and asks no engine: the payload is computed from the preferences and the note
  // table alone.
  auto outline = active_seed_outline(call.app);
  if (!outline) return CommandResult(std::unexpected(seed_error(outline.error())));
  return CommandResult(Json::parse(li::seed_payload_json(*outline)));
}

CommandResult seed_memory_status_command(CommandCall& call, const li::LocalInferenceContext& ctx,
                                         li::SeedJobs&) {
  auto status = run_to_end(li::seed_memory_status(*ctx.state, seed_sources(call.app)));
  if (!status) return CommandResult(std::unexpected(seed_error(status.error())));
  return CommandResult(Json::parse(*status));
}

CommandResult seed_memory_generate_command(CommandCall& call, const li::LocalInferenceContext& ctx,
                                           li::SeedJobs& seed_jobs) {
  auto id = arg_string(call, "jobId");
  if (!id) return CommandResult(std::unexpected(id.error()));
  // Consent has to be stated. A missing value is refused and not read as false, and the test comes
  // before the registration, so a refused call leaves no job behind.
  if (!call.args.contains("remoteConsent") || !call.args["remoteConsent"].is_boolean())
    return CommandResult(std::unexpected(invalid_args(call, "remoteConsent", "expected a boolean")));
  const bool consent = call.args["remoteConsent"].get<bool>();
  // Yields the flag that the job watches and that seed_memory_cancel reaches through the same
  // registry. No flag means the registration was declined, which the window sees as JobBusy.
  auto flag = seed_jobs.register_seed_job(*id);
  if (!flag) return CommandResult(std::unexpected(seed_error(li::SeedErrorKind::JobBusy)));
  li::SeedJobContext job{ctx.state, flag, seed_progress_channel(call), consent, seed_sources(call.app)};
  auto outcome = run_to_end(li::run_seed_memory_job(std::move(job)));
  // Runs before the outcome is examined, so a failed job is removed from the registry as well as a
  // finished one. Left registered, it could block later jobs.
  seed_jobs.unregister_seed_job(*id);
  if (!outcome) return CommandResult(std::unexpected(Json::parse(li::seed_error_json(outcome.error()))));
  return CommandResult(Json::parse(li::seed_outcome_json(*outcome)));
}

CommandResult seed_memory_cancel_command(CommandCall& call, const li::LocalInferenceContext&,
                                         li::SeedJobs& seed_jobs) {
  auto id = arg_string(call, "jobId");
  if (!id) return CommandResult(std::unexpected(id.error()));
  // The answer is null whatever the registry finds under this id. The job itself ends in its own
  // generate command, which reports the outcome.
  seed_jobs.cancel_seed_job(*id);
  return CommandResult(Json(nullptr));
}

CommandResult infer_command(CommandCall& call, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  const std::string& c = call.command;
  auto prompt = arg_string(call, "prompt");
  if (!prompt) return CommandResult(std::unexpected(prompt.error()));
  auto budget = budget_arg(call);
  if (!budget) return CommandResult(std::unexpected(budget.error()));
  // Both commands take the same arguments and differ in the function they run. An empty budget is
  // passed on as it is, leaving the limit to that function.
  auto text = c == "infer" ? run_to_end(li::infer(ctx, std::move(*prompt), *budget))
                           : run_to_end(li::infer_ambient(ctx, std::move(*prompt), *budget));
  if (!text) return CommandResult(std::unexpected(error_value(text.error())));
  return CommandResult(Json(std::move(*text)));
}

// Checks prompts and budget before anything runs, so a malformed call sends no progress. The texts
// come back in one list when the whole batch is done.
CommandResult infer_batch_command(CommandCall& call, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  auto prompts = prompts_arg(call);
  if (!prompts) return CommandResult(std::unexpected(prompts.error()));
  auto budget = budget_arg(call);
  if (!budget) return CommandResult(std::unexpected(budget.error()));
  auto texts = run_to_end(li::infer_batch(ctx, std::move(*prompts), *budget, progress_channel(call)));
  if (!texts) return CommandResult(std::unexpected(error_value(texts.error())));
  Json list = Json::array();
  for (auto& t : *texts) list.push_back(std::move(t));
  return CommandResult(std::move(list));
}

CommandResult suggest_tags_command(CommandCall& call, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  auto note_id = arg_string(call, "noteId");
  if (!note_id) return CommandResult(std::unexpected(note_id.error()));
  auto prompt = arg_string(call, "prompt");
  if (!prompt) return CommandResult(std::unexpected(prompt.error()));
  // The sources are built for this call and read the vault as the suggestion goes along, including
  // the start of the idle release.
  auto tags = run_to_end(li::suggest_tags(ctx, tag_sources(call.app), std::move(*note_id), std::move(*prompt)));
  if (!tags) return CommandResult(std::unexpected(error_value(tags.error())));
  return CommandResult(Json(std::move(*tags)));
}

CommandResult list_provider_models_command(CommandCall&, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  auto models = run_to_end(li::list_provider_models(ctx));
  if (!models) return CommandResult(std::unexpected(error_value(models.error())));
  Json list = Json::array();
  // Copied field by field, so the window sees these two keys and nothing else that a model record
  // may hold.
  for (const auto& m : *models) {
    Json o = Json::object();
    o["id"] = m.id;
    o["text_capable"] = m.text_capable;
    list.push_back(std::move(o));
  }
  return CommandResult(std::move(list));
}

// Shared by the three commands that work on a model role. The role is read first because all of
// them need it.
CommandResult model_path_command(CommandCall& call, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  const std::string& c = call.command;
  auto role = arg_string(call, "role");
  if (!role) return CommandResult(std::unexpected(role.error()));
  if (c == "get_model_path") {
    auto got = li::get_model_path(ctx, *role);
    if (!got) return CommandResult(std::unexpected(store_error(got.error())));
    // No path for the role is a normal answer and goes out as null.
    return CommandResult(*got ? Json(std::move(**got)) : Json(nullptr));
  }
  if (c == "set_model_path") {
    auto path = arg_string(call, "path");
    if (!path) return CommandResult(std::unexpected(path.error()));
    auto set = run_to_end(li::set_model_path(ctx, std::move(*role), std::move(*path)));
    if (!set) return CommandResult(std::unexpected(store_error(set.error())));
    return CommandResult(Json(std::move(*set)));
  }
  // Reached by whatever name is not matched above. In the table that is remove_model alone, so
  // another command bound to this handler needs its own branch, or it would remove the model.
  auto removed = run_to_end(li::remove_model(ctx, std::move(*role)));
  if (!removed) return CommandResult(std::unexpected(store_error(removed.error())));
  return CommandResult(Json(nullptr));
}

CommandResult download_model_command(CommandCall& call, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  auto artifact = arg_string(call, "artifact");
  if (!artifact) return CommandResult(std::unexpected(artifact.error()));
  auto id = arg_string(call, "downloadId");
  if (!id) return CommandResult(std::unexpected(id.error()));
  App* app = &call.app;
  std::string window = call.window;
  // Progress goes to the calling window under the shared download event, not on a channel id as
  // the batch and seed commands do.
  auto emit = [app, window](std::string payload) {
    app->emit_to(window, std::string(inference::kDownloadProgressEvent), Json::parse(payload));
  };
  // Returns when the download has ended. Stopping it earlier takes a second command,
  // cancel_model_download, with the same downloadId.
  auto got = run_to_end(li::download_model(ctx, std::move(*artifact), std::move(*id), emit));
  if (!got) return CommandResult(std::unexpected(Json::parse(inference::model_download_command_error_json(got.error()))));
  return CommandResult(Json(std::move(*got)));
}

CommandResult cancel_model_download_command(CommandCall& call, const li::LocalInferenceContext& ctx,
                                            li::SeedJobs&) {
  auto id = arg_string(call, "downloadId");
  if (!id) return CommandResult(std::unexpected(id.error()));
  return CommandResult(Json(li::cancel_model_download(ctx, *id)));
}

CommandResult ai_capability_report_command(CommandCall&, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  // Has no error branch: the report is text that must parse as JSON.
  return CommandResult(Json::parse(run_to_end(li::ai_capability_report(ctx))));
}

CommandResult chat_stop_command(CommandCall&, const li::LocalInferenceContext& ctx, li::SeedJobs&) {
  li::chat_stop(ctx);
  return CommandResult(Json(nullptr));
}

CommandResult get_ai_endpoint_command(CommandCall& call, const li::LocalInferenceContext&, li::SeedJobs&) {
  // Reads from the application's folder and does not use the inference context, so the answer is
  // what is stored and not what the engines currently hold.
  auto got = li::get_ai_endpoint(call.app.folders().app_data);
  if (!got) return CommandResult(std::unexpected(endpoint_error(got.error())));
  if (!*got) return CommandResult(Json(nullptr));
  // The pair goes out as a list of two, in the order first, second. With no endpoint stored the
  // answer is null.
  return CommandResult(Json::array({(*got)->first, (*got)->second}));
}

CommandResult set_ai_endpoint_command(CommandCall& call, const li::LocalInferenceContext&, li::SeedJobs&) {
  auto url = arg_string(call, "url");
  if (!url) return CommandResult(std::unexpected(url.error()));
  auto model = arg_string(call, "model");
  if (!model) return CommandResult(std::unexpected(model.error()));
  auto set = li::set_ai_endpoint(call.app.folders().app_data, *url, *model);
  if (!set) return CommandResult(std::unexpected(endpoint_error(set.error())));
  // The server saved (or cleared) serves from the next request on.
  if (auto rt = call.app.state<LocalInferenceRuntime>(); rt && rt->ctx.state && call.app.folders().app_data)
    rt->ctx.state->set_default(li::endpoint_names_model(*call.app.folders().app_data / inference::kEndpointFileName)
                                   ? "ollama" : "onboard");
  if (!*set) return CommandResult(Json(nullptr));
  return CommandResult(Json(**set));
}

using Handler = CommandResult (*)(CommandCall&, const li::LocalInferenceContext&, li::SeedJobs&);

// Every command of the plug-in, each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"transcribe", transcript_command},
    {"read_transcript", transcript_command},
    {"seed_memory_payload", seed_memory_payload_command},
    {"seed_memory_status", seed_memory_status_command},
    {"seed_memory_generate", seed_memory_generate_command},
    {"seed_memory_cancel", seed_memory_cancel_command},
    {"infer", infer_command},
    {"infer_ambient", infer_command},
    {"infer_batch", infer_batch_command},
    {"suggest_tags", suggest_tags_command},
    {"list_provider_models", list_provider_models_command},
    {"get_model_path", model_path_command},
    {"set_model_path", model_path_command},
    {"remove_model", model_path_command},
    {"download_model", download_model_command},
    {"cancel_model_download", cancel_model_download_command},
    {"ai_capability_report", ai_capability_report_command},
    {"chat_stop", chat_stop_command},
    {"get_ai_endpoint", get_ai_endpoint_command},
    {"set_ai_endpoint", set_ai_endpoint_command},
};

}  // namespace

// Null until the set-up has stored the runtime, so callers have to test the result or hold it
// weakly.
std::shared_ptr<inference::InferenceState> local_inference_state(App& app) {
  auto rt = app.state<LocalInferenceRuntime>();
  return rt ? rt->ctx.state : nullptr;
}

// Fills the context first, builds the engines from it, and registers states and hooks last, so
// that nothing can look up a half-built runtime.
SetupStep local_inference_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto rt = std::make_shared<LocalInferenceRuntime>();
    rt->ctx.registry = std::make_shared<inference::InferenceCancelRegistry>();
    rt->ctx.priority = std::make_shared<inference::InferencePriority>();
    rt->ctx.local_data = app.folders().local_data;
    rt->ctx.app_data = app.folders().app_data;
    rt->ctx.resources = app.folders().resources;
    rt->ctx.digest = hash_model_file;
    rt->ctx.cancels = std::make_shared<inference::DownloadCancelRegistry>();
    std::optional<std::filesystem::path> endpoint_file;
    // Without an application folder the path stays empty, and the engines are built with no
    // endpoint file.
    if (app.folders().app_data) endpoint_file = *app.folders().app_data / inference::kEndpointFileName;
    // Weak, so the engines that keep this test do not own the registry. When the registry has
    // gone, the test answers that nothing is cancelled.
    std::weak_ptr<inference::InferenceCancelRegistry> weak_registry = rt->ctx.registry;
    // One shared function serves the local engines and the remote one, so a cancelled job is seen
    // by whichever engine is running it.
    auto any_cancelled = std::make_shared<std::function<bool()>>([weak_registry] {
      auto registry = weak_registry.lock();
      return registry && registry->any_job_cancelled();
    });
    // Silence is measured on the host's clock, which tests move by hand.
    App* clock_host = &app;
    // The clock is asked for at each reading and not kept, so the engines follow the clock the
    // host has at that moment.
    inference::MonotonicMs clock = [clock_host] { return host_clock(*clock_host)->monotonic_ms(); };
    // Has to come after the assignments above, because the model store is made from the context as
    // it stands here.
    auto built = li::build_local_engines(endpoint_file, any_cancelled, clock, li::model_store_of(rt->ctx), rt->ctx.resources);
    // Shared between the remote engine and the inference state. The engine reads its settings
    // through the cell when it needs them, so they can change without building the engine again.
    auto cell = std::make_shared<inference::SettingsCell>();
    // Added behind the local engines. The default remains the one that build_local_engines chose.
    built.slots.push_back({"remote",
                           std::make_shared<inference::RemoteEngine>([cell] { return inference::read_settings(*cell); },
                                                                     any_cancelled, clock),
                           inference::BackendClass::Remote, 0});
    rt->ctx.state = std::make_shared<inference::InferenceState>(std::move(built.slots), built.default_id, cell);
    App* host = &app;
    // Gives nothing when the vault is locked or its preferences cannot be read. Otherwise the
    // snapshot carries the preferences together with the id of the active vault.
    rt->ctx.settings = [host]() -> asio::awaitable<std::optional<inference::AiSettingsSnapshot>> {
      auto handles = host->state<UnlockHandles>();
      if (!handles || !handles->state || !handles->paths) co_return std::nullopt;
      auto prefs = co_await prefs::read_active_prefs(*handles->paths, *handles->state, local_vault_io());
      if (!prefs) co_return std::nullopt;
      co_return inference::AiSettingsSnapshot(std::move(*prefs), handles->state->slots.active_id());
    };
    rt->ctx.state->set_sources(
        rt->ctx.settings,
        [host]() -> std::optional<VaultId> {
          auto handles = host->state<UnlockHandles>();
          if (!handles || !handles->state) return std::nullopt;
          return handles->state->slots.active_id();
        });
    // The runtime is managed as a whole for the dispatcher, and its parts are managed again under
    // their own types so that other features can find one without knowing the runtime. All of them
    // share the same objects.
    app.manage(rt);
    app.manage(rt->ctx.state);
    app.manage(rt->ctx.registry);
    app.manage(rt->ctx.priority);
    app.manage(rt->ctx.cancels);
    prefs::install_tag_model_release(std::make_shared<EngineTagModelRelease>(rt->ctx.state));
    // The hook holds the runtime weakly, so a lock that comes after the runtime has gone does
    // nothing.
    std::weak_ptr<LocalInferenceRuntime> weak = rt;
    set_hook_slot(app, &LockHookSlots::stop_inference, HookAction([weak] {
                    if (auto r = weak.lock()) li::on_vault_lock(r->ctx);
                  }));
    // A capability that cannot be added makes the whole set-up step fail, as its result is
    // returned unchanged.
    return app.add_capability(capability_document());
  };
}

// Taken from the table that the dispatcher searches, so the published names and the handled ones
// cannot drift apart.
std::vector<std::string_view> local_inference_command_names() { return command_names(kCommands); }

Dispatcher local_inference_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    const Handler* handler = find_command(kCommands, call.command);
    // An unknown name yields no value, which means "not mine". That differs from an error, which
    // would count as an answer.
    if (!handler) return std::nullopt;
    auto rt = call.app.state<LocalInferenceRuntime>();
    // A known command before the set-up is answered with an error and not passed on.
    if (!rt) return CommandResult(std::unexpected(missing_state(call, "state")));
    // A copy for this call: the vault is set on it from the current handles, while the engines and
    // registries inside are shared pointers to the same objects. The local rt keeps the runtime
    // alive until the handler returns.
    li::LocalInferenceContext ctx = rt->ctx;
    if (auto handles = call.app.state<UnlockHandles>()) ctx.vault = handles->state;
    return (*handler)(call, ctx, *rt->seed_jobs);
  };
}

}  // namespace zuvo::desktop
