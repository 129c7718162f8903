/*
 * Encodes, decodes and completes the record that lets a stopped migration be carried through. The
 * encoder and decoder mirror each other: a fixed header, the new vault.meta, then one
 * length-prefixed name and digest per store, with big-endian integers. Completion takes a decoded
 * journal and works entry by entry, using the digests to tell whether a staged or final file is
 * the expected one. It keeps no progress record of its own; whether a staging file is still
 * present shows what remains to be done. Writing vault.meta and removing the journal are left to
 * the caller.
 */
#include "core/plugins/vault_migrate/journal.h"

#include <algorithm>
#include <limits>

#include "core/test_kill_switch.h"
#include "protocol/b2b_journal_format.h"
#include "protocol/hex.h"
#include "protocol/record_magic.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::vault_migrate {

namespace {

constexpr auto kInvalid = MigrationStepError::InvalidRecord;

// Most significant byte first, as decode_b2b_journal reads it: 0x0000012C (300) is written as 00
// 00 01 2C.
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

bool same_digest(ByteView bytes, const Digest32& expected) { return sha256_digest(bytes) == expected; }

}  // namespace

bool is_migrated_store(std::string_view name) {
  return std::find(kMigratedStores.begin(), kMigratedStores.end(), name) != kMigratedStores.end();
}

std::string_view migration_step_error_name(MigrationStepError error) {
  switch (error) {
    case MigrationStepError::AlreadyShared: return "AlreadyShared";
    case MigrationStepError::InvalidRecord: return "InvalidRecord";
    case MigrationStepError::Crypto: return "Crypto";
    case MigrationStepError::Randomness: return "Randomness";
    case MigrationStepError::Io: return "Io";
  }
  // Reached for a value that matches no enumerator, such as the unused code 1 cast to the enum.
  return "InvalidRecord";
}

Path b2btmp_path(const Path& path) {
  Path staged = path;
  // `+=` extends the file name itself, where `/` would start a new path component: "vault.prefs"
  // becomes "vault.prefs.b2btmp" in the same folder.
  staged += std::string(kStagingSuffix);
  return staged;
}

std::vector<B2bJournalEntry> journal_entries_from_staged(const std::vector<StagedStore>& staged) {
  std::vector<B2bJournalEntry> entries;
  entries.reserve(staged.size());
  for (const StagedStore& s : staged) {
    B2bJournalEntry e;
    std::string name = s.path.filename().string();
    if (is_valid_utf8(name)) e.name = std::move(name);
    e.digest = sha256_digest(s.bytes);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<Bytes, MigrationStepError> encode_b2b_journal(const B2bJournal& journal) {
  // These limits, with the name limit below, are what make the narrowing casts further down
  // lossless. Without them a length could wrap and the decoder would cut the record at the wrong
  // places.
  if (journal.new_meta.size() > std::numeric_limits<uint32_t>::max()) return std::unexpected(kInvalid);
  if (journal.entries.size() > kB2bJournalMaxEntries) return std::unexpected(kInvalid);
  size_t total = kB2bJournalHeaderBytes + journal.new_meta.size();
  for (const B2bJournalEntry& e : journal.entries) {
    if (e.name.size() > kB2bJournalMaxNameBytes) return std::unexpected(kInvalid);
    // One length byte, the name and its digest: "vault.prefs" takes 1 + 11 + 32 = 44 bytes.
    total += 1 + e.name.size() + kB2bJournalDigestBytes;
  }
  Bytes out;
  out.reserve(total);
  append_magic(out, kB2bJournalMagic);
  out.push_back(kB2bJournalVersion);
  put_u32(out, uint32_t(journal.new_meta.size()));
  put_u16(out, uint16_t(journal.entries.size()));
  out.insert(out.end(), journal.new_meta.begin(), journal.new_meta.end());
  for (const B2bJournalEntry& e : journal.entries) {
    out.push_back(uint8_t(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.digest.begin(), e.digest.end());
  }
  return out;
}

Result<B2bJournal, MigrationStepError> decode_b2b_journal(ByteView bytes) {
  // Must come first: the fixed indexes below, up to bytes[10], and the subtraction `bytes.size() -
  // at` rely on a full header being present.
  if (bytes.size() < kB2bJournalHeaderBytes) return std::unexpected(kInvalid);
  if (!record_opens_with(bytes, kB2bJournalMagic)) return std::unexpected(kInvalid);
  if (bytes[4] != kB2bJournalVersion) return std::unexpected(kInvalid);
  size_t meta_len = size_t(bytes[5]) << 24 | size_t(bytes[6]) << 16 | size_t(bytes[7]) << 8 | size_t(bytes[8]);
  size_t count = size_t(bytes[9]) << 8 | size_t(bytes[10]);
  size_t at = kB2bJournalHeaderBytes;
  // Compares with what remains instead of adding to `at`, so a huge length in the header cannot
  // overflow the sum.
  if (meta_len > bytes.size() - at) return std::unexpected(kInvalid);
  ByteView meta = bytes.subspan(at, meta_len);
  // The decoded value is dropped; the call only establishes that the bytes parse. The raw bytes
  // are what the journal keeps, so they can be written out unchanged.
  if (!decode_meta_gen6(meta)) return std::unexpected(kInvalid);
  at += meta_len;

  B2bJournal journal;
  journal.new_meta.assign(meta.begin(), meta.end());
  journal.entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (at >= bytes.size()) return std::unexpected(kInvalid);
    size_t name_len = bytes[at++];
    // Covers the name and the digest in one check, so both copies below stay in range. With an
    // 11-byte name, at least 43 bytes must remain after the length byte.
    if (name_len + kB2bJournalDigestBytes > bytes.size() - at) return std::unexpected(kInvalid);
    B2bJournalEntry e;
    e.name.assign(reinterpret_cast<const char*>(bytes.data() + at), name_len);
    at += name_len;
    if (!is_valid_utf8(e.name) || !is_migrated_store(e.name)) return std::unexpected(kInvalid);
    std::copy_n(bytes.begin() + ptrdiff_t(at), kB2bJournalDigestBytes, e.digest.begin());
    at += kB2bJournalDigestBytes;
    journal.entries.push_back(std::move(e));
  }
  if (at != bytes.size()) return std::unexpected(kInvalid);
  return journal;
}

asio::awaitable<Result<void, MigrationStepError>> finish_b2b_journal(VaultIo& io, Path vault_dir,
                                                                    const B2bJournal& journal) {
  constexpr auto kIo = MigrationStepError::Io;
  for (const B2bJournalEntry& e : journal.entries) {
    test_kill_point("b2b_promotion");
    // Checked before the name becomes a path.
    if (!is_migrated_store(e.name)) co_return std::unexpected(kInvalid);
    Path final_path = vault_dir / e.name;
    Path staged_path = b2btmp_path(final_path);

    auto present = co_await io.exists(staged_path);
    if (!present) co_return std::unexpected(kIo);
    // An absent staging file means this entry may have been moved by an earlier run, so the step
    // goes straight to the check of the final file. If a run stopped between the write and the
    // removal, the staging file is still there with the same digest and is simply written over the
    // final file again.
    if (*present) {
      auto staged = co_await io.read(staged_path);
      if (!staged) co_return std::unexpected(kIo);
      if (!same_digest(*staged, e.digest)) co_return std::unexpected(kInvalid);
      auto written = co_await io.write(final_path, std::move(*staged), WriteOptions::replace());
      if (!written) co_return std::unexpected(kIo);
      // Removed only after the final write has succeeded; the other order could lose the sole copy
      // of the new bytes on a stop.
      auto removed = co_await io.remove_file(staged_path);
      if (!removed) co_return std::unexpected(kIo);
    }
    // Reads back from storage for both cases, the entry just moved and the one found already
    // moved. If neither the staged nor the final file exists, this read fails and the result is
    // Io.
    auto final_bytes = co_await io.read(final_path);
    if (!final_bytes) co_return std::unexpected(kIo);
    if (!same_digest(*final_bytes, e.digest)) co_return std::unexpected(kInvalid);
  }
  co_return Result<void, MigrationStepError>{};
}

}  // namespace zuvo::vault_migrate
