// The sealed "vault.dictionary" on disk and its locked read-merge-write.
#include "core/plugins/dictionary/store.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "format/vault_io.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::dictionary {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zuvo_desktop_lib::spell::vault_dictionary";

}  // namespace

// The return after the switch answers Io for a value outside the enum.
std::string_view spell_error_name(SpellError e) {
  switch (e) {
    case SpellError::SlotNotUnlocked: return "SlotNotUnlocked";
    case SpellError::InvalidVaultMeta: return "InvalidVaultMeta";
    case SpellError::Io: return "Io";
    case SpellError::DictionaryUnreadable: return "DictionaryUnreadable";
  }
  return "Io";
}

// SealFailed joins Io, so callers beyond this point cannot tell a failed seal from a failed write.
SpellError spell_error_of(DictionaryOpOutcome outcome) {
  switch (outcome) {
    case DictionaryOpOutcome::SlotNotUnlocked: return SpellError::SlotNotUnlocked;
    case DictionaryOpOutcome::InvalidVaultMeta: return SpellError::InvalidVaultMeta;
    case DictionaryOpOutcome::Io:
    case DictionaryOpOutcome::SealFailed: return SpellError::Io;
    case DictionaryOpOutcome::Unreadable: return SpellError::DictionaryUnreadable;
  }
  return SpellError::Io;
}

// Parses the same bytes twice, and either parse failing gives InvalidVaultMeta: the generation
// picks the layout, the full parse yields the vault id. A missing file is Io here, unlike a
// missing dictionary, which reads as empty.
Result<VaultGeneration, DictionaryOpOutcome> dictionary_key_for_vault(const fs::path& meta_path) {
  auto bytes = fs_sync::read_file(meta_path);
  if (!bytes) return std::unexpected(DictionaryOpOutcome::Io);
  const auto generation = read_vault_meta_generation(*bytes);
  if (!generation) return std::unexpected(DictionaryOpOutcome::InvalidVaultMeta);
  VaultGeneration gen;
  gen.generation = is_v2_family(*generation) ? 1 : 0;
  auto meta = parse_vault_meta(*bytes);
  if (!meta) return std::unexpected(DictionaryOpOutcome::InvalidVaultMeta);
  gen.vault_id = meta->vault_id;
  return gen;
}

// The layout flag that selects the subkey here is also the one passed to open and seal, so key and
// record layout both follow from one VaultGeneration.
Key32 dictionary_key(const KeyTier& tier, const VaultGeneration& gen) {
  return singleton_subkey(tier, gen.current_layout(), subkey_label::kPersonalDictionary);
}

// Both failures return the same Unreadable; the event in the log tells a record that did not
// decrypt from one that decrypted but did not parse.
Result<DictionaryPayload, DictionaryOpOutcome> decode_dictionary_blob(ByteView record, KeyView key,
                                                                      const VaultGeneration& gen) {
  auto plain = open_personal_dictionary_blob(gen.current_layout(), key, gen.vault_id.span(), record);
  if (!plain) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "vault.dictionary exists but could not be decrypted; refusing to treat it as empty"},
               {"event", "dictionary_undecryptable"}});
    return std::unexpected(DictionaryOpOutcome::Unreadable);
  }
  std::optional<uint8_t> format;
  // Index 5 is the sixth byte, hence the size check: a 6-byte record yields record[5], a 5-byte
  // one leaves `format` empty and the decoder refuses it.
  if (record.size() >= 6) format = record[5];
  auto payload = decode_dictionary_payload(format, plain->view());
  if (!payload) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "vault.dictionary decrypted but did not parse; refusing to treat it as empty"},
               {"event", "dictionary_unparseable"}});
    return std::unexpected(DictionaryOpOutcome::Unreadable);
  }
  return std::move(*payload);
}

Result<DictionaryPayload, DictionaryOpOutcome> read_dictionary_file(const fs::path& vault_dir, KeyView key,
                                                                    const VaultGeneration& gen) {
  auto bytes = fs_sync::read_file(vault_dir / kDictionaryFileName);
  if (!bytes) {
    // Only NotFound means empty. Other read errors must stay errors, because
    // persist_vault_dictionary would otherwise merge into nothing and overwrite the words already
    // stored.
    if (bytes.error().kind == IoErrorKind::NotFound) return DictionaryPayload{};
    return std::unexpected(DictionaryOpOutcome::Io);
  }
  return decode_dictionary_blob(*bytes, key, gen);
}

Result<void, DictionaryOpOutcome> persist_vault_dictionary(const VaultGeneration& gen, const fs::path& vault_dir,
                                                           KeyView key, const DictionaryPayload& snapshot) {
  // Returns before anything is written when the stored record cannot be read, so an unreadable
  // file stays on disk as it is.
  auto stored = TRY(read_dictionary_file(vault_dir, key, gen));
  // If the stored side has a word at clock 100 and the snapshot lacks the word but holds clock 200
  // for it, the word is dropped and clock 200 is kept.
  DictionaryPayload merged = merge_dictionary_payloads(stored, snapshot);
  const fs::path target = vault_dir / kDictionaryFileName;
  // empty() also looks at the clocks: a dictionary with no words but a removal clock is still
  // written, since losing that clock would let an older copy bring the word back.
  if (merged.empty()) {
    std::error_code ec;
    fs::remove(target, ec);  // a failure to remove is not an error
    return {};
  }
  auto plain = encode_dictionary_payload(merged);
  if (!plain) return std::unexpected(DictionaryOpOutcome::Io);
  auto sealed = seal_dictionary_blob(gen.current_layout(), key, gen.vault_id.span(), plain->view());
  if (!sealed) return std::unexpected(DictionaryOpOutcome::SealFailed);
  if (!write_file_atomic(target, *sealed, true)) return std::unexpected(DictionaryOpOutcome::Io);
  return {};
}

AsyncMutex& dictionary_write_lock() {
  // Allocated once and not deleted, so the mutex stays valid for code that still uses it while
  // static objects are destroyed at exit.
  static auto* lock = new AsyncMutex;
  return *lock;
}

asio::awaitable<Result<void, SpellError>> update_vault_dictionary(fs::path vault_dir, KeyTier tier,
                                                                  DictionaryPayload snapshot) {
  auto permit = co_await quiesce_shared();
  co_return co_await update_vault_dictionary(std::move(vault_dir), std::move(tier), std::move(snapshot),
                                             std::move(permit));
}

asio::awaitable<Result<void, SpellError>> update_vault_dictionary(fs::path vault_dir, KeyTier tier,
                                                                  DictionaryPayload snapshot, QuiesceGuard permit) {
  // Held over the whole read, merge and write: two writers that read the same record would each
  // write their own merge, and the later write would lose the earlier one's words.
  auto write_guard = co_await dictionary_write_lock().lock();
  auto job = [dir = std::move(vault_dir), tier = std::move(tier),
              snapshot = std::move(snapshot)]() -> Result<void, DictionaryOpOutcome> {
    auto gen = TRY(dictionary_key_for_vault(dir / kVaultMetaFileName));
    Key32 key = dictionary_key(tier, gen);
    return persist_vault_dictionary(gen, dir, key.span(), snapshot);
  };
  auto joined = co_await run_blocking(std::move(job));
  write_guard.release();
  permit.release();
  // Two layers: `joined` is empty when the job did not complete, while *joined carries the job's
  // own outcome.
  if (!joined) {
    log_event(LogLevel::Error, kTarget,
              {{"message", "update_vault_dictionary: blocking job did not complete"},
               {"stage", "spawn_blocking_join"},
               {"error_kind", "Io"}});
    co_return std::unexpected(SpellError::Io);
  }
  if (!*joined) co_return std::unexpected(spell_error_of(joined->error()));
  co_return Result<void, SpellError>{};
}

}  // namespace zuvo::dictionary
