// The sealed theme list: its JSON, its blob and its file.
#include "core/plugins/themes/store.h"

#include <set>

#include "core/co_try.h"
#include "core/log.h"
#include "protocol/canonical_json.h"
#include "protocol/custom_themes_format.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::themes {
namespace {

using Json = nlohmann::ordered_json;
using E = ThemesErrorKind;

// Converts the theme list to JSON and back, seals and opens it as a blob, and keeps that blob in
// the vault folder. A load goes from vault.meta, which gives the layout flag and vault id, through
// themes_subkey to open_themes_file; a save goes through encode_custom_themes to
// write_themes_file. Layout flag, subkey and vault id must all come from the same vault. The file
// functions take no lock themselves: a caller that changes the list holds themes_state_cell from
// read to write.
std::unexpected<ThemesError> fail(E kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(ThemesError{kind, io, {}});
}

// The strict handler makes dump throw on invalid UTF-8, so custom_themes_json can throw as well.
void append_json_string(std::string& out, std::string_view s) {
  // Text that is not UTF-8 goes to the library, which refuses it.
  if (!is_valid_utf8(s)) out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::strict);
  else write_json_string(out, s);
}

// One entry object; none on any rule broken.
std::optional<ThemeEntry> read_entry(JsonReader& r) {
  if (!r.begin_object()) return std::nullopt;
  ThemeEntry e;
  // Holds the unknown keys too, so any key given twice in an entry refuses the whole entry.
  std::set<std::string> seen;
  bool created = false, palette = false, updated = false;
  for (;;) {
    auto name = r.next_member();
    // The reader answers on two levels: an empty outer value is malformed input, an empty inner
    // one is the end of the object.
    if (!name) return std::nullopt;
    if (!*name) break;
    if (!seen.insert(**name).second) return std::nullopt;
    const std::string& key = **name;
    if (key == "created_at" || key == "updated_at" || key == "deleted_at" || key == "version") {
      auto n = r.read_u64();
      if (!n) return std::nullopt;
      if (key == "created_at") e.created_at = *n, created = true;
      else if (key == "updated_at") e.updated_at = *n, updated = true;
      else if (key == "deleted_at") e.deleted_at = *n;
      else e.version = *n;
    } else if (key == "palette") {
      // Unlike the entry's own keys, a palette variable given twice is accepted and the later
      // value wins.
      if (!r.begin_object()) return std::nullopt;
      for (;;) {
        auto var = r.next_member();
        if (!var) return std::nullopt;
        if (!*var) break;
        auto value = r.read_string();
        if (!value) return std::nullopt;
        e.palette[std::move(**var)] = std::move(*value);
      }
      palette = true;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  // deleted_at and version may be absent; the version then keeps the default from ThemeEntry.
  // Unknown keys were skipped above, so they are gone after the next write.
  if (!created || !palette || !updated) return std::nullopt;
  return e;
}

}  // namespace

std::string_view themes_error_name(ThemesErrorKind kind) {
  switch (kind) {
    case E::SlotNotUnlocked: return "SlotNotUnlocked";
    case E::Io: return "Io";
    case E::InvalidVaultMeta: return "InvalidVaultMeta";
    case E::StoreUnreadable: return "StoreUnreadable";
    case E::NotFound: return "NotFound";
    case E::Encode: return "Encode";
    case E::Invalid: return "Invalid";
  }
  // Reached only by a value outside the enum; each named kind returns above.
  return "Io";
}

// Only Io and Invalid carry a detail. The theme error arrives as JSON text and is parsed, so it
// nests as a value instead of appearing as a quoted string.
Json themes_error_json(const ThemesError& error) {
  Json e = Json::object();
  e["kind"] = std::string(themes_error_name(error.kind));
  if (error.kind == E::Io) e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(error.io))}};
  if (error.kind == E::Invalid) e["detail"] = Json{{"error", Json::parse(theme::theme_error_json(error.invalid))}};
  return e;
}

// Keys are written in a fixed alphabetical order without spaces. An entry created at 100 and
// updated at 200 with version 2 gives created_at, palette, updated_at, version; deleted_at comes
// second, and only for a tombstone. Version 0 is left out.
std::string custom_themes_json(const CustomThemes& themes) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, e] : themes) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out += ":{\"created_at\":" + std::to_string(e.created_at);
    if (e.deleted_at) out += ",\"deleted_at\":" + std::to_string(*e.deleted_at);
    out += ",\"palette\":{";
    bool first_var = true;
    for (const auto& [var, value] : e.palette) {
      if (!first_var) out.push_back(',');
      first_var = false;
      append_json_string(out, var);
      out.push_back(':');
      append_json_string(out, value);
    }
    out += "},\"updated_at\":" + std::to_string(e.updated_at);
    if (e.version != 0) out += ",\"version\":" + std::to_string(e.version);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// Returns none for malformed text and an empty list for an empty object, a difference that strict
// reading depends on. One bad entry refuses the whole list.
std::optional<CustomThemes> read_custom_themes(ByteView plaintext) {
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  JsonReader r(text);
  CustomThemes out;
  if (!r.begin_object()) return std::nullopt;
  for (;;) {
    auto name = r.next_member();
    if (!name) return std::nullopt;
    if (!*name) break;
    auto entry = read_entry(r);
    if (!entry) return std::nullopt;
    out[std::move(**name)] = std::move(*entry);  // a repeated name: the later entry
  }
  // Text after the closing brace refuses the list as well.
  if (!r.at_end()) return std::nullopt;
  return out;
}

// Malformed text becomes an empty list here, so the result must not be the base for a write.
CustomThemes parse_custom_themes(ByteView plaintext) { return read_custom_themes(plaintext).value_or(CustomThemes{}); }

// The form comes from the record's own magic, while sealing takes it from the layout flag. An
// unrecognised magic fails before any decryption.
Result<SecretBytes, BlobOpenError> open_custom_themes_blob(KeyView subkey, Id16View vault_id, ByteView record) {
  auto form = blob_form_from_magic(record, kCustomThemesBlob);
  if (!form) return std::unexpected(form.error());
  return open_blob(*form, kCustomThemesBlob, subkey, vault_id, record);
}

Result<Bytes, BlobOpenError> seal_custom_themes_blob(bool v2_layout, KeyView subkey, Id16View vault_id,
                                                     ByteView plaintext) {
  return seal_blob(blob_form(v2_layout), kCustomThemesBlob, subkey, vault_id, plaintext);
}

// The cause of a failed seal is dropped; callers see only Encode.
Result<Bytes, ThemesError> encode_custom_themes(bool v2_layout, KeyView subkey, Id16View vault_id,
                                                const CustomThemes& themes) {
  SecretBytes plain(std::string_view(custom_themes_json(themes)));
  auto sealed = seal_custom_themes_blob(v2_layout, subkey, vault_id, plain.view());
  if (!sealed) return fail(E::Encode);
  return std::move(*sealed);
}

// A failed read keeps its IoFailureKind. A short file, an unknown generation and a parse failure
// all become InvalidVaultMeta.
asio::awaitable<Result<ThemeStoreMeta, ThemesError>> theme_store_vault_meta(VaultIo& io, Path meta_path) {
  auto bytes = co_await io.read(std::move(meta_path));
  if (!bytes) co_return fail(E::Io, bytes.error());
  if (bytes->size() < 4) co_return fail(E::InvalidVaultMeta);
  const auto generation = read_vault_meta_generation(*bytes);
  if (!generation) co_return fail(E::InvalidVaultMeta);
  auto meta = parse_vault_meta(*bytes);
  if (!meta) co_return fail(E::InvalidVaultMeta);
  co_return ThemeStoreMeta{is_v2_family(*generation), meta->vault_id.bytes};
}

// The layout flag takes part in the derivation, so it must match the vault's own meta.
Key32 themes_subkey(const KeyTier& tier, bool v2_layout) {
  return singleton_subkey(tier, v2_layout, subkey_label::kCustomThemes);
}

asio::awaitable<Result<CustomThemes, ThemesError>> open_themes_file(VaultIo& io, Path vault_dir, KeyView subkey,
                                                                   Id16View vault_id, ThemesRead mode) {
  auto copies = co_await io.candidates(vault_dir / std::string(kThemesFileName));
  if (!copies) co_return fail(E::Io, copies.error());
  // No copy at all means that no themes were stored yet, which is an empty list and not an error.
  if (copies->empty()) co_return CustomThemes{};
  for (const auto& copy : *copies) {
    auto plain = open_custom_themes_blob(subkey, vault_id, copy);
    // A copy that does not open is passed over for the next one. The first that opens decides the
    // result: if its list is malformed, strict mode fails without trying the rest.
    if (!plain) continue;
    if (mode == ThemesRead::Lenient) co_return parse_custom_themes(plain->view());
    auto list = read_custom_themes(plain->view());
    if (list) co_return std::move(*list);
    log_event(LogLevel::Warn, kCommandsTarget,
              {{"message", "vault.themes opens but its list does not parse; refusing to overwrite it"},
               {"event", "themes_unparseable"}});
    co_return fail(E::StoreUnreadable);
  }
  // Copies exist but none opened. An empty list here would let the next change replace themes that
  // another key might still open.
  log_event(LogLevel::Warn, kCommandsTarget,
            {{"message", "vault.themes exists but no copy could be decrypted; refusing to treat it as empty"},
             {"event", "themes_undecryptable"}});
  co_return fail(E::StoreUnreadable);
}

asio::awaitable<Result<void, ThemesError>> write_themes_file(VaultIo& io, Path vault_dir, bool v2_layout,
                                                             KeyView subkey, Id16View vault_id,
                                                             const CustomThemes& themes) {
  const Path path = vault_dir / std::string(kThemesFileName);
  // Tombstones count as entries, so deleting the last live theme still writes a file. The
  // removal's result is discarded, so an empty list reports success whatever remove_file returns.
  if (themes.empty()) {
    (void)co_await io.remove_file(path);
    co_return Result<void, ThemesError>{};
  }
  auto sealed = CO_TRY(encode_custom_themes(v2_layout, subkey, vault_id, themes));
  auto written = co_await io.write(path, std::move(sealed), WriteOptions::replace());
  if (!written) co_return fail(E::Io, written.error());
  co_return Result<void, ThemesError>{};
}

// Passes no read mode, so the default declared for open_themes_file applies. change_themes does
// these steps itself because it needs strict reading and uses the subkey and meta again for the
// write.
asio::awaitable<Result<CustomThemes, ThemesError>> load_theme_store(VaultIo& io, Path vault_dir, KeyTier tier) {
  auto loaded = co_await theme_store_vault_meta(io, vault_dir / "vault.meta");
  auto meta = CO_TRY(std::move(loaded));
  const Key32 subkey = themes_subkey(tier, meta.v2_layout);
  co_return co_await open_themes_file(io, vault_dir, subkey.span(), meta.vault_id);
}

// Initialisation of a local static is thread-safe in C++, so concurrent first callers get the same
// mutex. It is never deleted, so no destructor runs at exit while a coroutine may still hold it.
AsyncMutex& themes_state_cell() {
  static auto* lock = new AsyncMutex();  // lives for the whole process
  return *lock;
}

}  // namespace zuvo::themes
