// The preference setters: one descriptor row a command over the one
// read-modify-write of pipeline.h.
//
//   const SetterRow* row = find_setter("set_editor_vim_mode");
//   SetterReply r = co_await run_setter(ctx, *row, {{"enabled", true}});
//
// A row decodes its arguments into a plan: an optional check before the
// lock (after the vault root is resolved, or before it for the few that need
// no vault), an optional check on the locked document, the mutation, the
// fields of the "prefs_written" event, the answer and an optional effect on
// running state after the write. The writers of writers.h share the rows'
// plans. The tag-model release after auto-tagging is switched off goes
// through the installed TagModelRelease (until the inference engines come,
// the shell's prefs_runtime.cc installs one that only counts).
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/pipeline.h"

namespace zuvo::prefs {

using SetterReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;
// The answer of a plan: the success value, or the error of the write.
using PlanResult = Result<nlohmann::ordered_json, PrefsWriteError>;

struct SetterPlan {
  // Runs before the vault root is resolved (root empty) instead of after it.
  bool check_before_root = false;
  // A value ends the call with that answer before any lock is taken.
  std::function<asio::awaitable<std::optional<PlanResult>>(PrefsWriteContext& ctx, const Path& root)> check;
  // False on the locked document ends the run unwritten with InvalidValue.
  std::function<bool(const Prefs& document)> locked_check;
  std::function<MutationDecision(Prefs& document, PrefsLoadStatus status)> mutation;
  // Fields after "event" and "field"; read once the write is done.
  std::function<LogFields()> log_fields;
  bool logged = true;
  // The answer on success; JSON null when unset.
  std::function<nlohmann::ordered_json()> answer;
  // Work on running state after the write, before or after the event.
  std::function<asio::awaitable<void>(PrefsWriteContext& ctx, const Path& root)> effect;
  bool effect_before_event = false;
};

struct SetterRow {
  std::string_view command;
  std::string_view field;  // the Prefs key, the event's "field"
  // A missing argument gives invalid_args_record(key), a refused one
  // invalid_args_record(key, reason); the command answers it as
  // invalid_args_text.
  std::function<Result<SetterPlan, nlohmann::ordered_json>(const nlohmann::json& args)> decode;
  // The argument whose object refuses a key given twice; the parsed
  // arguments keep the last, so the request's scan tells (see invoke_prefs).
  std::string_view record_arg = {};
};

// Every setter command, one row each.
const std::vector<SetterRow>& setter_rows();
const SetterRow* find_setter(std::string_view command);

// `args` is taken by value: the coroutine may outlive the caller's frame.
// `repeated` names the arguments whose object in the request text gave a key
// twice.
asio::awaitable<SetterReply> run_setter(PrefsWriteContext& ctx, const SetterRow& row, nlohmann::json args,
                                        std::vector<std::string> repeated = {});
// One plan under a row's field, as run_setter runs it after decoding; with
// `root` the vault root is not resolved from the active vault.
asio::awaitable<PlanResult> run_setter_plan(PrefsWriteContext& ctx, std::string_view field, SetterPlan plan,
                                            std::optional<Path> root = std::nullopt);

// What a row's decoding hands back for an argument it refuses:
// {"detail":{"key":key[,"reason":reason]},"kind":"InvalidArgs"}.
nlohmann::ordered_json invalid_args_record(std::string_view key, std::string_view reason = {});
// The command layer's answer for that refusal, the text every command's
// argument decoding answers: "invalid args `key` for command `command`: "
// and the record's reason, or the missing key when it has none.
nlohmann::ordered_json invalid_args_text(std::string_view command, const nlohmann::ordered_json& record);

// The plans that other writers of these keys share with the rows.
SetterPlan daily_template_plan(std::optional<std::string> template_id, bool check_note_id);
SetterPlan periodic_note_plan(std::string period, std::string setting, std::optional<std::string> value,
                              bool check_note_id);
SetterPlan text_setting_plan(std::optional<std::string> Prefs::*member, std::optional<std::string> value);
SetterPlan daily_folder_plan(std::string folder);
SetterPlan daily_date_format_plan(std::string format);
SetterPlan new_note_location_plan(std::optional<std::string> location, std::optional<std::string> folder);
SetterPlan device_name_plan(std::string device_id_hex, std::string name, bool self_name);
SetterPlan mcp_grant_plan(std::string name, std::vector<std::string> excluded_folders,
                          std::vector<std::string> write_folders, std::vector<std::string> disabled_verbs);

// The calendar-setting grammar: the entry word of a setting and value, none
// when refused.
std::optional<std::string_view> calendar_setting_entry(std::string_view setting,
                                                       const std::optional<std::string>& value);
// A zone name the time-zone database knows (looked up in its list of zones).
bool is_known_time_zone(std::string_view name);

// Frees the tag models that the inference engines hold; called on the
// blocking pool after auto-tagging was switched off. The desktop installs
// one at start-up; none installed, the job does nothing.
class TagModelRelease {
 public:
  virtual ~TagModelRelease() = default;
  virtual void release_tag_models() = 0;
};
void install_tag_model_release(std::shared_ptr<TagModelRelease> release);

}  // namespace zuvo::prefs
