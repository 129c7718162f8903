/*
 * Turns a target setting and an optional value into one preference mutation, runs it through
 * run_setter_plan and hands back what the setting held before. dispatch chooses the plan and its
 * field name; write_agent_setting then wraps the plan's mutation so that the old value is recorded
 * just before the change. apply_agent_setting is the same write with its errors narrowed to one.
 * The two stand-alone clears share the clearing plan but record nothing.
 */
#include "core/plugins/agent/vault/setting_writer.h"

#include <memory>
#include <utility>

#include "core/co_try.h"
#include "core/plugins/prefs/setters.h"

namespace zuvo::agent {
namespace {

using prefs::HostSetting;
using prefs::PrefsWriteError;
using prefs::SetterPlan;
using K = HostSetting::Kind;

// The pointer to member lets one plan clear any optional text preference. The load status is not
// looked at.
SetterPlan clear_plan(std::optional<std::string> Prefs::*member) {
  SetterPlan plan;
  plan.mutation = [member](Prefs& p, prefs::PrefsLoadStatus) {
    p.*member = std::nullopt;
    return prefs::MutationDecision{};
  };
  return plan;
}

struct Dispatch {
  std::string_view field;
  SetterPlan plan;
};

// `restoring` arrives inverted as the check flag of the periodic note and daily template plans;
// the other targets ignore it. `folder` matters only for the new-note location.
Dispatch dispatch(const HostSetting& target, std::optional<std::string> value, std::optional<std::string> folder,
                  bool restoring) {
  switch (target.kind) {
    case K::PeriodicNote:
      return {"periodic_notes", prefs::periodic_note_plan(target.period, target.field, std::move(value), !restoring)};
    case K::DailyFolder:
      // daily_folder_plan takes a plain string, so an absent value must branch off before the
      // dereference. The date format below does the same.
      if (!value) return {"daily_folder", clear_plan(&Prefs::daily_folder)};
      return {"daily_folder", prefs::daily_folder_plan(std::move(*value))};
    case K::DailyTemplate: return {"daily_template", prefs::daily_template_plan(std::move(value), !restoring)};
    case K::DailyDateFormat:
      if (!value) return {"daily_date_format", clear_plan(&Prefs::daily_date_format)};
      return {"daily_date_format", prefs::daily_date_format_plan(std::move(*value))};
    case K::DateFormat: return {"date_format", prefs::text_setting_plan(&Prefs::date_format, std::move(value))};
    case K::TimeFormat: return {"time_format", prefs::text_setting_plan(&Prefs::time_format, std::move(value))};
    case K::NewNoteLocation:
      return {"new_note_location", prefs::new_note_location_plan(std::move(value), std::move(folder))};
  }
  return {"date_format", prefs::text_setting_plan(&Prefs::date_format, std::move(value))};
}

}  // namespace

asio::awaitable<Result<PreviousSetting, PrefsWriteError>> write_agent_setting(prefs::PrefsWriteContext& ctx,
                                                                            HostSetting target,
                                                                            std::optional<std::string> value,
                                                                            std::optional<std::string> folder,
                                                                            bool restoring) {
  auto [field, plan] = dispatch(target, std::move(value), std::move(folder), restoring);
  // The document the mutation sees is the one read under the write lock.
  auto previous = std::make_shared<PreviousSetting>();
  // The two lookups must precede `inner`, which changes `p`. The result is shared by pointer
  // because the mutation is moved into the setter run, while this coroutine reads the result after
  // it.
  plan.mutation = [inner = std::move(plan.mutation), previous, target](Prefs& p, prefs::PrefsLoadStatus status) {
    previous->value = prefs::host_prefs_lookup(p, target);
    previous->folder = prefs::host_prefs_text(p, target);
    return inner(p, status);
  };
  // A failed run returns here, so the recorded old value is handed out only when the write
  // succeeded.
  CO_TRY_VOID(co_await prefs::run_setter_plan(ctx, field, std::move(plan)));
  co_return std::move(*previous);
}

asio::awaitable<Result<PreviousSetting, AgentError>> apply_agent_setting(prefs::PrefsWriteContext& ctx,
                                                                       HostSetting target,
                                                                       std::optional<std::string> value,
                                                                       std::optional<std::string> folder,
                                                                       bool restoring) {
  auto r = co_await write_agent_setting(ctx, std::move(target), std::move(value), std::move(folder), restoring);
  if (!r) co_return std::unexpected(AgentError::WriteFailed);
  co_return std::move(*r);
}

// Goes straight to the setter run, so the caller does not learn which folder was cleared.
asio::awaitable<Result<void, PrefsWriteError>> clear_daily_folder(prefs::PrefsWriteContext& ctx) {
  CO_TRY_VOID(co_await prefs::run_setter_plan(ctx, "daily_folder", clear_plan(&Prefs::daily_folder)));
  co_return Result<void, PrefsWriteError>{};
}

asio::awaitable<Result<void, PrefsWriteError>> clear_daily_date_format(prefs::PrefsWriteContext& ctx) {
  CO_TRY_VOID(co_await prefs::run_setter_plan(ctx, "daily_date_format", clear_plan(&Prefs::daily_date_format)));
  co_return Result<void, PrefsWriteError>{};
}

}  // namespace zuvo::agent
