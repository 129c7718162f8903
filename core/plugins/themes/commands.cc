// The five theme commands.
#include "core/plugins/themes/commands.h"

#include "core/co_try.h"
#include "core/log.h"
#include "theme-validator/contrast.h"

namespace zuvo::themes {
namespace {

using Json = nlohmann::ordered_json;
using E = ThemesErrorKind;

// Lists, reads, exports, imports and deletes custom themes in the active vault. The three reading
// commands load the list through load_active and shape it as JSON. The two changing ones hand a
// small edit to change_themes, which loads, edits and writes the list back under one process-wide
// lock. The edits themselves are plain functions on the in-memory list and take the time as an
// argument.
std::unexpected<ThemesError> fail(E kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(ThemesError{kind, io, {}});
}

Json palette_json(const theme::Palette& palette) {
  Json o = Json::object();
  for (const auto& [k, v] : palette) o[k] = v;
  return o;
}

// The vault of a command, read once with its guard held.
struct ThemesVault {
  std::optional<SlotReadGuard> guard;
  Path folder;
  KeyTier tier;
};

// Moves the slot guard into the result, so the slot stays held for as long as the caller keeps the
// ThemesVault. Folder and tier therefore belong to the same vault.
Result<ThemesVault, ThemesError> themes_vault(ThemesContext& ctx) {
  auto active = ctx.state.slots.active_vault_in(ctx.paths, GuardHold::Keep);
  if (!active) {
    if (active.error() == ActiveVaultError::RootUnresolved) return fail(E::Io);
    // For other failures the root is resolved once more, so an unresolvable root is reported as Io
    // rather than as a locked slot.
    if (!resolve_vault_root_io(ctx.paths, std::nullopt)) return fail(E::Io);
    return fail(E::SlotNotUnlocked);
  }
  return ThemesVault{std::move(active->guard), std::move(active->folder), std::move(active->tier)};
}

// The vault local, and the guard in it, lives until the awaited load has finished.
asio::awaitable<Result<CustomThemes, ThemesError>> load_active(ThemesContext& ctx) {
  auto vault = CO_TRY(themes_vault(ctx));
  co_return co_await load_theme_store(ctx.io, vault.folder, std::move(vault.tier));
}

// The locked read-modify-write of both changing commands.
template <typename Change>
asio::awaitable<Result<void, ThemesError>> change_themes(ThemesContext& ctx, std::string_view op, Change change) {
  if (!ctx.paths.base_dir()) co_return fail(E::Io);
  // Taken before the waits below, so the entry's times tell when the command began, not when the
  // file was written.
  const uint64_t now = ctx.paths.now_unix_secs();
  // Held from load to write; otherwise two changes could start from the same list and the later
  // write would drop the earlier one. The vault is looked up only after both waits, so the change
  // goes to the vault active at that point.
  SemaphoreGuard held = co_await themes_state_cell().lock();
  QuiesceGuard permit = co_await quiesce_shared();
  auto vault = CO_TRY(themes_vault(ctx));
  auto loaded = co_await theme_store_vault_meta(ctx.io, vault.folder / "vault.meta");
  auto meta = CO_TRY(std::move(loaded));
  const Key32 subkey = themes_subkey(vault.tier, meta.v2_layout);
  // Strict makes a list that opens but does not parse an error. Read as empty, it would be
  // overwritten by the write below.
  auto opened = co_await open_themes_file(ctx.io, vault.folder, subkey.span(), meta.vault_id, ThemesRead::Strict);
  auto list = CO_TRY(std::move(opened));
  change(list, now);
  CO_TRY_VOID(co_await write_themes_file(ctx.io, vault.folder, meta.v2_layout, subkey.span(), meta.vault_id, list));
  // Reached only after a successful write, since CO_TRY_VOID returns early on failure. Deleting an
  // unknown name also gets here, because the unchanged list is still written.
  if (ctx.hooks) ctx.hooks->bump_change_counter();
  log_event(LogLevel::Info, kCommandsTarget, {{"event", "themes_written"}, {"op", op}});
  co_return Result<void, ThemesError>{};
}

}  // namespace

Json list_theme_names(const CustomThemes& themes) {
  Json out = Json::array();
  for (const auto& [name, entry] : themes) {
    if (!entry.live()) continue;
    Json record = Json::object();
    record["name"] = name;
    record["palette"] = palette_json(theme::sanitize_palette(entry.palette));
    out.push_back(std::move(record));
  }
  return out;
}

// A deleted theme gives NotFound, the same as a name that was never there. The contrast check sees
// the sanitised palette, not the stored one.
Result<theme::Palette, ThemesError> export_theme_palette(const CustomThemes& themes, std::string_view name,
                                                         bool contrast) {
  auto it = themes.find(std::string(name));
  if (it == themes.end() || !it->second.live()) return fail(E::NotFound);
  theme::Palette palette = theme::sanitize_palette(it->second.palette);
  if (contrast)
    if (auto checked = theme::check_palette_contrast(palette); !checked)
      return std::unexpected(ThemesError{E::Invalid, IoFailureKind::Other, std::move(checked.error())});
  return palette;
}

// A new name imported at 100 gets version 1. Imported again at 200, it keeps created_at 100 and
// has updated_at 200 and version 2. Deleted and then imported at 400, it has created_at 400 and
// version 4, since the count runs on through the tombstone.
void import_theme_entry(CustomThemes& themes, const std::string& name, theme::Palette palette, uint64_t now) {
  auto it = themes.find(name);
  if (it == themes.end()) {
    themes.emplace(name, ThemeEntry{now, std::nullopt, std::move(palette), now, 1});
    return;
  }
  ThemeEntry& e = it->second;
  // A live entry keeps its creation time; a revived tombstone starts anew.
  const uint64_t created = e.live() ? e.created_at : now;
  e = ThemeEntry{created, std::nullopt, std::move(palette), now, e.version + 1};
}

// Keeps the entry as a tombstone: the palette is emptied, deleted_at is set, updated_at stays and
// the version rises by one. A missing or already deleted name changes nothing, so repeating a
// delete does not raise the version.
void delete_theme_entry(CustomThemes& themes, const std::string& name, uint64_t now) {
  auto it = themes.find(name);
  if (it == themes.end() || !it->second.live()) return;
  ThemeEntry& e = it->second;
  e = ThemeEntry{e.created_at, now, {}, e.updated_at, e.version + 1};
}

asio::awaitable<Result<Json, ThemesError>> themes_list(ThemesContext& ctx) {
  auto loaded = co_await load_active(ctx);
  auto list = CO_TRY(std::move(loaded));
  co_return list_theme_names(list);
}

// Differs from themes_export only in the contrast check: a palette that fails it gives Invalid
// here but is still exported there.
asio::awaitable<Result<Json, ThemesError>> themes_read(ThemesContext& ctx, std::string name) {
  auto loaded = co_await load_active(ctx);
  auto list = CO_TRY(std::move(loaded));
  auto palette = CO_TRY(export_theme_palette(list, name, true));
  co_return palette_json(palette);
}

asio::awaitable<Result<Json, ThemesError>> themes_export(ThemesContext& ctx, std::string name) {
  auto loaded = co_await load_active(ctx);
  auto list = CO_TRY(std::move(loaded));
  auto palette = CO_TRY(export_theme_palette(list, name, false));
  co_return palette_json(palette);
}

asio::awaitable<Result<void, ThemesError>> themes_import(ThemesContext& ctx, std::string name,
                                                         std::string palette_json_text) {
  // Checked here as well as in change_themes, so a missing base folder is reported ahead of a bad
  // palette.
  if (!ctx.paths.base_dir()) co_return fail(E::Io);
  // The palette is checked before any lock and before the unlock check.
  auto palette = theme::validate_theme_palette(palette_json_text);
  if (!palette) co_return std::unexpected(ThemesError{E::Invalid, IoFailureKind::Other, std::move(palette.error())});
  // The lambda captures by reference, which holds because this coroutine's frame, with name and
  // palette in it, waits for change_themes to end. The palette is moved out, so the edit may run
  // only once.
  co_return co_await change_themes(ctx, "import", [&](CustomThemes& list, uint64_t now) {
    import_theme_entry(list, name, std::move(*palette), now);
  });
}

asio::awaitable<Result<void, ThemesError>> themes_delete(ThemesContext& ctx, std::string name) {
  co_return co_await change_themes(ctx, "delete",
                                   [&](CustomThemes& list, uint64_t now) { delete_theme_entry(list, name, now); });
}

}  // namespace zuvo::themes
