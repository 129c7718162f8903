/*
 * Gives an agent run its vault inputs (notes, excluded folders, attachments, calendar rows) and
 * its model replies, turning lower-level failures into the small error set the loop handles. The
 * note, folder and attachment reads check that the vault is still active before touching it and
 * collapse what goes wrong into ReadFailed, while the calendar read answers with its own refusal
 * kinds. For a model call, the request is flattened into one system text plus turns, generated on
 * a blocking job, and returned with its truncation flag. The cancel flag is shared with that job,
 * so a run can be stopped while text is being generated.
 */
#include "core/plugins/agent/loop/vault_inputs.h"

#include "core/inference/prompt_text.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/vault_indices/calendar_range.h"
#include "core/task.h"

namespace zuvo::agent {

// An inactive vault and a failed read give the same ReadFailed, so a caller cannot tell them
// apart. The pinned vault is put on the notes context before the read starts.
asio::awaitable<Result<std::string, AgentError>> RunNoteReader::read_note_text(const std::string& note_id) {
  if (!vault_.still_active()) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  notes::NotesContext ctx = vault_.notes();
  ctx.only_vault = vault_.pinned;
  auto text = co_await notes::note_read(ctx, note_id);
  if (!text) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  co_return std::move(*text);
}

namespace {

// Shared by RunExcludedFolders and GrantContext, so both get the same list and the same failure.
// Unreadable preferences are an error, not an empty list: an empty list would mean that nothing is
// excluded.
asio::awaitable<Result<std::vector<std::string>, AgentError>> read_excluded(const AgentVault& vault) {
  if (!vault.still_active()) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  auto prefs = co_await prefs::read_active_prefs(vault.paths, vault.state, vault.io);
  if (!prefs) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  co_return std::move(prefs->ai_excluded_folders);
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>, AgentError>> RunExcludedFolders::excluded_folders() {
  co_return co_await read_excluded(vault_);
}

asio::awaitable<Result<std::vector<AttachmentFileRecord>, AgentError>> RunAttachments::list_attachments() {
  if (!vault_.still_active()) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  auto ctx = vault_.attachments();
  // The command takes an arguments object even though the listing needs none, so an empty one is
  // passed.
  const nlohmann::json none = nlohmann::json::object();
  auto listed = co_await attachments::invoke_attachments(ctx, "catalog_list", none);
  if (!listed || !listed->is_array()) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  std::vector<AttachmentFileRecord> out;
  for (const auto& e : *listed) {
    AttachmentFileRecord r;
    r.id = e.value("id", "");
    // An empty or missing folder or filename leaves the record's field as it was constructed, so
    // an absent name is not stored as an empty string.
    if (auto f = e.value("folder", ""); !f.empty()) r.folder = f;
    if (auto n = e.value("filename", ""); !n.empty()) r.filename = n;
    out.push_back(std::move(r));
  }
  co_return out;
}

asio::awaitable<Result<std::optional<std::string>, AgentError>> RunAttachments::attachment_text(const std::string& id) {
  // An id must be exactly 64 lower-case hex digits; 63 digits, or 64 with one capital "A", fail.
  // Such an id answers "no text" rather than an error, and does so before the vault is checked, so
  // the answer is the same when the vault is no longer active.
  const bool well_formed = id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!well_formed) co_return std::optional<std::string>{};
  if (!vault_.still_active()) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  // The command answers no text also when "vault.meta" does not read; for the
  // agent that is a failed read, told apart from an attachment without text.
  auto root = resolve_vault_root_io(vault_.paths, vault_.state.slots.active_id());
  if (!root) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  if (!co_await attachments::load_attachments_catalog_singleton(vault_.io, *root / "vault.meta"))
    co_return std::unexpected(AgentError(AgentError::ReadFailed));
  auto ctx = vault_.attachments();
  nlohmann::json args = nlohmann::json::object();
  args["id"] = id;
  auto text = co_await attachments::invoke_attachments(ctx, "attachment_read_extracted_text", args);
  // A missing entry or one that does not open is null; every error (a locked
  // vault, a root that does not resolve) is a failed read.
  if (!text) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  // Indexing a non-const JSON object with a missing key inserts null, so a missing "text" and a
  // null one both end here as an attachment without text.
  if (!text->is_object() || !(*text)["text"].is_string()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>((*text)["text"].get<std::string>());
}

asio::awaitable<Result<std::vector<AttachmentFileRecord>, AgentError>> RunAttachments::search_attachments(
    const std::string&, uint64_t) {
  co_return std::vector<AttachmentFileRecord>{};
}

// One calendar row as the model reads it: start and title, then, each only
// when it applies, the end, the all-day mark, the calendar and the conflict
// mark, every field two spaces from the one before.
std::string calendar_row_text(const nlohmann::json& row) {
  // Yields an empty string for a missing key and for a value that is not a string, where value()
  // would throw on a null. For example, start "09:00", title "Standup", end "09:15" and conflicts
  // true give "09:00  Standup  until 09:15  conflict".
  auto text_of = [&](const char* key) -> std::string {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string text = text_of("start") + "  " + text_of("title");
  if (const std::string end = text_of("end"); !end.empty()) text += "  until " + end;
  if (row.value("allDay", false)) text += "  all-day";
  if (const std::string label = text_of("calendar"); !label.empty()) text += "  [" + label + "]";
  if (row.value("conflicts", false)) text += "  conflict";
  return text;
}

asio::awaitable<Result<std::vector<CalendarEntry>, CalendarRefusal>> RunCalendar::read_calendar(
    const std::string& from, const std::string& to, const std::optional<std::string>& zone) {
  namespace vi = vault_indices;
  const auto active = vault_.state.slots.active_id();
  // The test for an active id must come first, because the last operand dereferences it. A vault
  // that is not unlocked is not refused here; the flag is handed to the range query, which
  // decides.
  const bool unlocked = active && vault_.still_active() && vault_.state.slots.kind(*active) == SlotKind::Unlocked;
  nlohmann::json args = {{"windowStart", from}, {"windowEnd", to}, {"bounded", true}};
  // The zone key is left out when the caller names none, rather than sent as null.
  if (zone) args["zone"] = *zone;
  auto found = vi::vault_indices_calendar_range(indices_, unlocked, args);
  if (!found) {
    // NoCalendar is the starting kind and stays for every index error the switch does not name.
    // The window limit is filled in for each refusal, whichever kind it ends up with.
    CalendarRefusal refusal{CalendarRefusal::Kind::NoCalendar, vi::kCalendarMaxWindowDays};
    if (const auto* e = std::get_if<vi::VaultIndicesError>(&found.error())) {
      switch (e->kind) {
        case vi::VaultIndicesErrorKind::CalendarWindowUnreadable: refusal.kind = CalendarRefusal::Kind::WindowUnreadable; break;
        case vi::VaultIndicesErrorKind::CalendarWindowTooWide: refusal.kind = CalendarRefusal::Kind::WindowTooWide; break;
        case vi::VaultIndicesErrorKind::CalendarZoneUnreadable: refusal.kind = CalendarRefusal::Kind::UnknownZone; break;
        default: break;
      }
    } else {
      // The arguments are ours; a text the reader refuses is an unreadable window.
      refusal.kind = CalendarRefusal::Kind::WindowUnreadable;
    }
    co_return std::unexpected(refusal);
  }
  std::vector<CalendarEntry> out;
  const auto result = nlohmann::json::parse(*found, nullptr, false);
  for (const auto& row : result.value("rows", nlohmann::json::array()))
    out.push_back({row.value("noteId", ""), calendar_row_text(row)});
  co_return out;
}

vault_indices::IndicesMap GrantContext::note_index() const { return vault_indices::indices_snapshot(indices); }

asio::awaitable<Result<std::vector<std::string>, AgentError>> GrantContext::excluded_folders() const {
  co_return co_await read_excluded(vault);
}

// Gate refusals carry a reason string, while the three codes about an unusable model share one
// error. The default also takes in codes added later, which then appear as ProviderFailed until
// they get a case.
AgentError agent_error_of(inference::InferenceErrorCode code) {
  using C = inference::InferenceErrorCode;
  switch (code) {
    case C::NotReady: return AgentError::gate_refused("not_ready");
    case C::FeatureOff: return AgentError::gate_refused("feature_off");
    case C::ConsentMissing: return AgentError::gate_refused("consent_missing");
    case C::NoCredential: return AgentError::gate_refused("no_credential");
    case C::NoModel:
    case C::RemoteBarred:
    case C::LocalModelMissing: return AgentError::EditFormatUnsupported;
    case C::RequestRejected: return AgentError::ProviderRejected;
    default: return AgentError::ProviderFailed;
  }
}

// Blocks of kind Text are not counted. A message with a 10-character Text block and a 5-character
// Data block adds 5.
uint64_t chars_leaving_device(const std::vector<PromptMessage>& messages) {
  uint64_t n = 0;
  for (const auto& m : messages)
    for (const auto& b : m.blocks)
      if (b.kind != PromptBlock::Kind::Text) n += char_count(b.text);
  return n;
}

FlatChat flatten_agent_messages(const std::vector<PromptMessage>& messages,
                                const std::function<std::string(std::string_view)>& filter) {
  // System messages are gathered into one string wherever they stand in the list, while the others
  // keep their order as turns. Blocks are joined with no separator, so "A" and "B" become "AB";
  // any spacing has to be in the blocks themselves.
  FlatChat out;
  for (const auto& m : messages) {
    if (m.role == PromptRole::System) {
      for (const auto& b : m.blocks) out.system += b.kind == PromptBlock::Kind::Data ? filter(b.text) : b.text;
      continue;
    }
    inference::HistoryTurn turn;
    // Every role other than System and User becomes an Assistant turn.
    turn.role = m.role == PromptRole::User ? inference::TurnRole::User : inference::TurnRole::Assistant;
    for (const auto& b : m.blocks) turn.text += b.text;
    out.turns.push_back(std::move(turn));
  }
  return out;
}

asio::awaitable<Result<ModelReply, AgentError>> AgentInferenceAdapter::complete(std::vector<PromptMessage> request,
                                                                                bool on_device_only) {
  // Checked before an engine is asked for, so a run that is already cancelled starts no work.
  if (cancel_->load()) co_return std::unexpected(AgentError(AgentError::Cancelled));
  auto engine = state_->active_engine(!on_device_only);
  if (!engine) co_return std::unexpected(agent_error_of(engine.error()));
  std::optional<uint64_t> off_device;
  const auto& slots = state_->slots();
  const size_t serving = state_->active_engine_index();
  // The bounds test comes before the lookup; an index past the slots counts as not remote.
  const bool serving_remote = serving < slots.size() && slots[serving].backend_class == inference::BackendClass::Remote;
  if (on_device_only && serving_remote) {
    bool all_remote = true;
    for (const auto& s : slots) all_remote = all_remote && s.backend_class == inference::BackendClass::Remote;
    if (all_remote) co_return std::unexpected(AgentError(AgentError::EditFormatUnsupported));
  } else if (serving_remote) {
    // Counted on the request as given, before flattening and filtering, so the number refers to
    // the original block texts.
    off_device = chars_leaving_device(request);
  }
  FlatChat chat = flatten_agent_messages(request, [](std::string_view t) { return inference::sanitize_prompt_text(t); });
  // The job owns the engine and the flattened chat and holds its own copy of the cancel pointer,
  // so it uses neither this adapter nor the coroutine's locals while it runs on another thread.
  // The system text and turns passed to generate come from that owned chat.
  auto job = [engine = std::move(*engine), chat = std::move(chat), cancel = cancel_]() {
    auto probe = std::make_shared<std::function<bool()>>([cancel] { return cancel->load(); });
    inference::TextSink sink = [](std::string_view) { return false; };
    return engine->generate({.system = chat.system, .turns = chat.turns, .cancel = probe, .sink = sink});
  };
  auto joined = co_await run_blocking(std::move(job));
  // There are two layers of result: the outer one says whether the blocking job itself completed,
  // the inner one is what generate returned. The outer must be tested before the inner is
  // dereferenced.
  if (!joined) co_return std::unexpected(AgentError(AgentError::ReadFailed));
  // Cancellation is looked at again before the engine's result, so a run cancelled during
  // generation reports Cancelled, even if the engine returned an error or finished its text.
  if (cancel_->load()) co_return std::unexpected(AgentError(AgentError::Cancelled));
  if (!*joined) co_return std::unexpected(agent_error_of(joined->error()));
  co_return ModelReply{off_device, std::move((*joined)->text), (*joined)->truncated};
}

}  // namespace zuvo::agent
