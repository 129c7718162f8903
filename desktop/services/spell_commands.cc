// The "spell" plug-in's commands and the dictionary hydration after unlock.
#include "desktop/services/spell_commands.h"

#include "core/command_args.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/hook_slots.h"

#include <chrono>

#include "core/paths.h"
#include "core/task.h"
#include "core/plugins/dictionary/store.h"
#include "core/singleton_quiesce.h"
#include "core/test_kill_switch.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/files.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;
namespace {

// Connects the spelling state in memory with the dictionary file of the active vault. Commands
// check their arguments and managed state, then run coroutines that move dictionary loading and
// word checks to blocking jobs. Adding a word changes the held dictionary and then the vault's
// file, under a permit and the slot guard. The hooks installed by spell_setup load that dictionary
// after an unlock and drop it at a lock. All of them share one SpellState, so the vault id goes
// along with each vault dictionary change to keep one vault's words out of another.
constexpr std::string_view kTarget = "zuvo_desktop_lib::spell";

// The vault's folder: with an id it is created when missing; without one
// the default vault root. Fails when the data folder is unresolved.
Result<fs::path, zuvo::IoFailureKind> vault_dir_for(const std::optional<fs::path>& base,
                                                    const std::optional<VaultId>& id) {
  if (!base) return std::unexpected(zuvo::IoFailureKind::Other);
  if (!id) return default_vault_root(*base);
  fs::path root = vault_root_for_id(*base, *id);
  // The error code's number is passed on as an errno value, so folder failures are classified like
  // other file errors.
  if (auto made = create_private_folders(root); !made)
    return std::unexpected(classify_io_error(io_error_from_errno(made.error().value(), "create vault folder")));
  return root;
}

// Accepts the whole list or none of it: ["a", 3] is refused with the string reason under the
// list's own key, and an empty array gives an empty vector.
Result<std::vector<std::string>, Json> arg_string_list(const CommandCall& call, std::string_view key) {
  const Json* v = TRY(required_arg(call, key));
  if (!v->is_array()) return std::unexpected(invalid_args(call, key, invalid_type_reason(ArgType::Sequence)));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return std::unexpected(invalid_args(call, key, invalid_type_reason(ArgType::String)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Json spell_error_json(SpellError e) {
  Json j = Json::object();
  j["kind"] = std::string(spell_error_name(e));
  return j;
}

asio::awaitable<CommandResult> spell_check(std::shared_ptr<SpellState> spell, std::optional<fs::path> resources,
                                           std::vector<std::string> words, std::vector<std::string> langs) {
  // The job holds its own reference to the spell state and owns the lists, so nothing it uses
  // depends on the waiting coroutine. Dictionaries for langs are loaded first because the check
  // that follows works on the same state.
  auto job = [spell, resources = std::move(resources), words = std::move(words), langs = std::move(langs)] {
    load_spell_dictionaries(*spell, resources, langs);
    return check_words(*spell, words, langs);
  };
  auto checked = co_await run_blocking(std::move(job));
  Json out = Json::array();
  // A job that did not complete answers an empty array, not an error, so the caller sees no word
  // results; the log record is what sets this apart from an empty word list.
  if (!checked) {
    log_event(LogLevel::Error, kTarget, "spell_check: blocking job did not complete",
              {{"stage", "spawn_blocking_join"}, {"outcome", "empty"}});
    co_return out;
  }
  for (const auto& c : *checked) out.push_back(word_check_json(c));
  co_return out;
}

asio::awaitable<CommandResult> add_word(std::shared_ptr<SpellState> spell, std::shared_ptr<UnlockHandles> handles,
                                        std::optional<fs::path> base, WordList list, std::string word) {
  // The active vault is looked up once: its id names the folder and the
  // held dictionary, its keys seal the record. They are read under the
  // permit: a removal re-seals the stores and retires the old keys while it
  // holds every permit. The slot's read guard is then kept until the file is
  // written, so a deletion cannot sweep the folder under the write.
  auto permit = co_await quiesce_shared();
  auto keys = handles->state->slots.active_vault(GuardHold::Keep);
  if (!keys) {
    // No active vault gives one of two errors, chosen by spell_state_flag: SlotNotUnlocked when it
    // is set, DictionaryUnreadable when it is not.
    co_return std::unexpected(spell_error_json(spell_state_flag(*spell) ? SpellError::SlotNotUnlocked
                                                                        : SpellError::DictionaryUnreadable));
  }
  // Resolved before the word is added, so a folder failure returns while the held dictionary is
  // still unchanged.
  auto dir = vault_dir_for(base, keys->id);
  if (!dir) co_return std::unexpected(spell_error_json(SpellError::Io));
  // Passing the vault id ties the change to the vault whose keys were just read. The copy it
  // returns is what goes to the file.
  auto copy = add_word_body(*spell, list, word, wall_clock_ms(), keys->id);
  if (!copy) co_return std::unexpected(spell_error_json(SpellError::DictionaryUnreadable));
  co_await test_hold_point("dictionary_write");
  // The permit moves into the update, which then owns it, while keys stays a local here and so
  // holds the slot guard across the await. Releasing keys earlier would let a deletion run during
  // the write.
  auto r = co_await update_vault_dictionary(std::move(*dir), keys->tier.copy(), std::move(*copy), std::move(permit));
  if (!r) co_return std::unexpected(spell_error_json(r.error()));
  co_return Json(nullptr);
}

}  // namespace

uint64_t wall_clock_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which is answered as 0. Converted directly, -5
  // would become 18446744073709551611 and look like a time far in the future.
  return ms < 0 ? 0 : uint64_t(ms);
}

// Leaves quietly when there is nothing to load: no spell state, no active vault, no readable key
// generation or no readable file. The id and a copy of the key tier are taken up front, so the job
// does not touch the slots.
asio::awaitable<void> hydrate_vault_dictionary(std::shared_ptr<SpellState> spell, VaultRuntimeState& state,
                                               std::optional<fs::path> base) {
  if (!spell) co_return;
  auto keys = state.slots.active_vault();
  std::optional<VaultId> id;
  std::optional<KeyTier> tier;
  if (keys) {
    id = keys->id;
    tier = keys->tier.copy();
  }
  // Done before the slow read, so another vault's words are not left in use while the file loads.
  // It also runs with an empty id, when no vault is active.
  forget_other_vault_dictionary(*spell, id);
  auto job = [base = std::move(base), id, tier = std::move(tier)]() -> std::optional<DictionaryPayload> {
    auto dir = vault_dir_for(base, id);
    if (!dir) {
      log_event(LogLevel::Warn, kTarget, "",
                {{"event", "spell_hydrate_skip"}, {"reason", "vault_dir_resolution_failed"}});
      return std::nullopt;
    }
    if (!tier) return std::nullopt;
    // The generation comes from the vault's meta file and goes into both the key and the read, so
    // the two have to use the same value.
    auto gen = dictionary_key_for_vault(*dir / kVaultMetaFileName);
    if (!gen) return std::nullopt;
    Key32 key = dictionary_key(*tier, *gen);
    auto doc = read_dictionary_file(*dir, key.span(), *gen);
    if (!doc) return std::nullopt;
    return std::move(*doc);
  };
  auto doc = co_await run_blocking(std::move(job));
  // Three separate cases: the job did not complete, it found no dictionary, or there was no vault
  // to begin with.
  if (!doc || !*doc || !id) co_return;
  // Another vault may have become the active one meanwhile.
  if (state.slots.active_id() != id) co_return;
  install_hydrated_dictionary(*spell, std::move(**doc), *id);
}

// The state is registered first, since the commands look it up in the app. Both hooks hold a weak
// reference, so they do not keep it alive, and the data folder is copied once at set-up.
SetupStep spell_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto spell = std::make_shared<SpellState>();
    app.manage(spell);
    // Unlock hydrates the vault's personal dictionary; lock drops it.
    std::weak_ptr<SpellState> weak = spell;
    std::optional<Path> app_dir = app.folders().app_data;
    set_hook_slot(app, &SweepHookSlots::dictionary_hydration,
                  HookTask([weak, app_dir](VaultRuntimeState& state) {
                    // lock() gives an empty pointer once the state is gone, which the hydration
                    // checks first. Otherwise the coroutine's parameter keeps the state alive
                    // until the load ends.
                    return hydrate_vault_dictionary(weak.lock(), state, app_dir);
                  }));
    set_hook_slot(app, &LockHookSlots::clear_spell_dictionary, HookAction([weak] {
                    if (auto s = weak.lock()) reset_spell_state_on_lock(*s);
                  }));
    return {};
  };
}

namespace {

// Both lists are decoded before the state is looked up, so a malformed call is reported as such
// even when the state is missing.
CommandResult spell_check_command(CommandCall& call) {
  auto words = arg_string_list(call, "words");
  if (!words) return CommandResult(std::unexpected(words.error()));
  auto langs = arg_string_list(call, "langs");
  if (!langs) return CommandResult(std::unexpected(langs.error()));
  auto spell = call.app.state<SpellState>();
  if (!spell) return CommandResult(std::unexpected(missing_state(call, "state")));
  return run_to_end(spell_check(spell, call.app.folders().resources, std::move(*words), std::move(*langs)));
}

// Runs directly, without a coroutine or blocking job, because it only stores the list in the spell
// state.
CommandResult set_languages_command(CommandCall& call) {
  auto langs = arg_string_list(call, "langs");
  if (!langs) return CommandResult(std::unexpected(langs.error()));
  auto spell = call.app.state<SpellState>();
  if (!spell) return CommandResult(std::unexpected(missing_state(call, "state")));
  set_active_spell_languages(*spell, *langs);
  return CommandResult(Json(nullptr));
}

// Shared by the personal and ignore commands, which differ only in the list they name. The
// missing-state error says "vault" for absent unlock handles and "state" for an absent spell
// state.
CommandResult add_word_command(CommandCall& call, WordList list) {
  auto word = arg_string(call, "word");
  if (!word) return CommandResult(std::unexpected(word.error()));
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return CommandResult(std::unexpected(missing_state(call, "vault")));
  auto spell = call.app.state<SpellState>();
  if (!spell) return CommandResult(std::unexpected(missing_state(call, "state")));
  return run_to_end(add_word(spell, handles, call.app.folders().app_data, list, std::move(*word)));
}

// The two lambdas bind the list argument, because a handler takes the call alone.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"spell_check", spell_check_command},
    {"spell_set_active_languages", set_languages_command},
    {"add_to_personal_dictionary", [](CommandCall& call) { return add_word_command(call, WordList::Personal); }},
    {"ignore_word_in_vault", [](CommandCall& call) { return add_word_command(call, WordList::Ignore); }},
};

}  // namespace

std::vector<std::string_view> spell_command_names() { return command_names(kCommands); }

Dispatcher spell_dispatcher() { return table_dispatcher(kCommands); }

}  // namespace zuvo::desktop
