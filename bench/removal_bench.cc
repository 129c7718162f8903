// bench-deps: zuvo_core
// Removing a member from a shared vault of notes and attachments, against
// the floor of the same file work: every item's head read, the file streamed
// into its sibling and moved over itself, the stores read and written whole.
//
// By default 1,000 notes and 64 MiB of attachments (four of 16 MiB); with
// ZUVO_REMOVAL_BENCH_FULL=1, 10,000 notes and about 1 GB (sixteen of 63 MiB), once. The
// vault is made in a child process, so this process's peak resident size
// ("peak_rss_mib", after each benchmark) is the work's own; the floor runs
// first. "peak_over_largest_file" is the growth of the peak over what the
// process held before, as a ratio to the largest single file.
//
// In vaults of 1,000 and 10,000 notes only: the whole removal
// (BM_RemoveMemberFromNotes) against the re-key alone, every note sealed
// again and staged (BM_RekeyAndStageNotes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/sync/membership/member_removal.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "core/session/state.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/person_key.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;

// The variable is read afresh at each call, and just the exact text "1" selects the full size:
// unset, empty, "true" and "01" give the default one. Two of the registrations at the end of the
// file call this during static initialisation, so the variable has to be in the environment when
// the process starts. Setting it from main would leave their iteration counts at 3.
bool full_size() {
  const char* v = std::getenv("ZUVO_REMOVAL_BENCH_FULL");
  return v && std::string_view(v) == "1";
}
size_t note_count() { return full_size() ? 10000 : 1000; }
// An attachment holds at most 64 MiB: the full size is sixteen of 63 MiB.
size_t attachment_count() { return full_size() ? 16 : 4; }
size_t attachment_bytes() { return full_size() ? size_t(63) << 20 : size_t(16) << 20; }

// Fills a key with 32 consecutive byte values, so key_of(0x10) runs from 0x10 to 0x2F. Different
// starting bytes give different keys, even where the ranges overlap, as those of 0x30 and 0x40 do.
Key32 key_of(uint8_t b) {
  Key32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = uint8_t(b + i);
  return k;
}

// The three seeds are filled with b, b + 1 and b + 2, so an argument stands for the same identity
// in each run. The two used here share no seed byte: 1, 2, 3 for the owner against 9, 10, 11 for
// the member.
PersonKeypair keypair_of(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(b);
  ed.fill(uint8_t(b + 1));
  dsa.fill(uint8_t(b + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

// Answers both directory questions with the fixture's base, under which the working vault sits in
// "vaults" by its id. Events are dropped, so delivering them adds nothing to the measured time.
class BenchPaths final : public VaultPathProvider {
 public:
  explicit BenchPaths(Path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}

 private:
  Path base_;
};

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that does not
// fall when memory is freed: work that stays below an earlier peak of the same process shows a
// growth of 0. RUSAGE_SELF leaves out child processes.
double rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

void write_file(const fs::path& p, ByteView b) {
  if (!write_file_atomic(p, b, true)) std::abort();
}

// Drives one coroutine to its end on an io_context of its own, on the calling thread. io.run()
// returns when no work is left, so the future is ready by then, and get() rethrows whatever the
// coroutine threw.
template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// The nonce is an output as well: it is filled here and handed back through the reference, so that
// a caller can store it beside the wrapped key it belongs to. The sealed form must be exactly 64
// bytes, 32 of key and 32 added by sealing, to fill a Sealed32.
Sealed32 wrap(const Key32& wrap_key, const Key32& key, ByteView aad, uint8_t nonce_byte, Nonce24& nonce) {
  nonce.fill(nonce_byte);
  auto sealed = aead_seal(wrap_key.span(), nonce, key.view(), aad);
  if (!sealed || sealed->size() != 64) std::abort();
  Sealed32 out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

// A shared vault at epoch 1 whose roster names the owner and one member.
struct BenchVault {
  // "pristine" is the template, written once and then just read; "folder" is the working copy that
  // a benchmark changes and restore() replaces.
  fs::path base, pristine, folder;
  VaultId id;
  // The keys form a chain: the owner key wraps the group key and the group key wraps the items
  // key, each through a derived subkey. make() writes both wraps into vault.meta.
  Key32 owner_key = key_of(0x10), group_key = key_of(0x30), items = key_of(0x40);
  ItemsKeyId items_id;
  AccountHash account;
  PersonKeypair owner = keypair_of(1), member = keypair_of(9);
  Bytes meta;

  size_t notes, attachments, attachment_size;

  BenchVault(size_t note_total, size_t attachment_total, size_t attachment_len)
      : notes(note_total), attachments(attachment_total), attachment_size(attachment_len) {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/var/tmp/zuvo-removal-bench-XXXXXX";
    base = mkdtemp(tmpl);
    id = *parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
    folder = base / "vaults" / fmt_vault_id(id);
    pristine = base / "pristine";
    for (size_t i = 0; i < 16; ++i) items_id.bytes[i] = uint8_t(0x20 + i), account.bytes[i] = uint8_t(0xA0 + i);
    // This also makes the "vaults" directory above the folder. restore() deletes just the folder
    // itself and relies on that parent, since the recursive copy creates the target directory but
    // not the ones above it.
    fs::create_directories(folder);
    // The keys and ids are set before the fork, so parent and child hold the same ones. What the
    // child allocates for notes and attachments goes away with it and does not raise the parent's
    // peak.
    pid_t child = fork();
    if (child == 0) {
      make();
      // _exit skips static destructors. With a plain exit, a child forked for the second notes
      // vault would destroy its copy of the map in notes_vault(), and ~BenchVault would delete the
      // first vault's directory while the parent still needs it.
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A failed step in make() ends the child through abort(), that is by a signal, so WIFEXITED is
    // false and the parent stops as well instead of measuring a half-written vault.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    auto bytes = fs_sync::read_file(pristine / "vault.meta");
    if (!bytes) std::abort();
    meta = std::move(*bytes);
  }
  ~BenchVault() { fs::remove_all(base); }

  // Fills in what both kinds of row share. The person id and the wrapped group key stay unset
  // here; make() adds them to the member's row and leaves the owner's without.
  GroupRosterMember row_of(const PersonKeypair& p, GroupRosterRole role) {
    GroupRosterMember m;
    m.fingerprint_hex = hex_lower(p.fingerprint());
    m.display_name = role == GroupRosterRole::Owner ? "Owner" : "Member";
    m.role = role;
    m.state = RosterMemberState::Live;
    m.member_kem_ek_hex = hex_lower(p.ml_kem_encapsulation_key());
    m.member_ed_pk_hex = hex_lower(p.ed25519_public_key());
    m.member_mldsa_vk_hex = hex_lower(p.ml_dsa_verifying_key());
    m.continuity = RosterContinuity::Current;
    return m;
  }

  // Runs in the child. The order follows the nesting: the member's package gives the wrapped key
  // for the roster row, the signed roster is sealed under the group key, and the sealed roster
  // goes into vault.meta. Epoch 1 is passed to the package, the roster, its seal, the group key
  // wrap and the metadata alike.
  void make() {
    for (const char* dir : {"notes", "attachments"}) fs::create_directories(pristine / dir);
    GroupRosterPayload roster;
    roster.account_number_hash_hex = hex_lower(account.span());
    roster.group_key_epoch = 1;
    roster.owner_fingerprint_hex = hex_lower(owner.fingerprint());
    roster.members.push_back(row_of(owner, GroupRosterRole::Owner));
    GroupRosterMember m = row_of(member, GroupRosterRole::Member);
    m.person_id_hex = std::string(32, '9');
    auto package = sign_group_package(owner, member.public_keys(), group_key.span(), account.span(), 1, std::nullopt);
    if (!package) std::abort();
    // The package is opened again just to obtain the wrapped group key in hex, which the member's
    // roster row carries.
    auto opened = open_group_package(owner.public_keys(), *package);
    if (!opened) std::abort();
    m.wrapped_group_key_hex = opened->wrapped_group_key_hex;
    roster.members.push_back(std::move(m));
    auto signed_roster = sign_group_roster_v1(owner, roster);
    Nonce24 roster_nonce{};
    roster_nonce.fill(5);
    auto sealed = seal_group_roster_blob(group_key.span(), account.span(), 1, roster_nonce, *signed_roster);
    if (!sealed) std::abort();

    VaultMetaExt ext;
    // This field takes the account hash; the VaultId in "id" serves as the folder name and as the
    // key of the unlocked slot.
    ext.base.vault_id = account;
    // These parameters are recorded but not used for a derivation here: unlocked_state() puts the
    // keys into the slot directly, so no password hashing enters the timings.
    ext.base.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
    ext.base.items_key_id = items_id;
    ext.base.items_key_wrap = wrap(derive_subkey_v2(group_key.span(), SubkeyLabel::ItemsKeyWrap), items,
                                   items_key_wrap_aad(BlobForm::V2, items_id), 6, ext.base.items_key_wrap_nonce);
    ext.group_key_wrap = wrap(derive_wrap_subkey(owner_key.span(), WrapSubkeyLabel::GroupKeyWrap), group_key,
                              group_key_wrap_aad(1, account.span()), 7, ext.group_key_wrap_nonce);
    ext.group_key_epoch = 1;
    ext.roster_extension = std::move(*sealed);
    write_file(pristine / "vault.meta", *encode_vault_meta_gen6(ext));

    auto prefs = prefs::seal_prefs_blob(true, derive_subkey_v2(owner_key.span(), SubkeyLabel::Prefs).span(), account,
                                        prefs::default_prefs());
    write_file(pristine / "vault.prefs",
               *vault_migrate::reseal_singletons_b2b("vault.prefs", *prefs, false, owner_key.span(), group_key.span(),
                                                     account));
    sync::SyncState s;
    s.namespace_hex = hex_lower(account.span());
    if (!run(sync::write_sync_state(local_vault_io(), pristine, s))) std::abort();

    std::string text = "# A note\n\n";
    while (text.size() < 2048) text += "a line of the note's text, long enough to look like one\n";
    for (size_t i = 0; i < notes; ++i) {
      notes::NoteId note{};
      // The low four bytes of i are repeated four times, with the position b added to each. For i
      // = 300 (0x012C) the id starts 2C 02 02 03. The next two lines change bytes 6 and 8 only, so
      // the first four bytes still keep the ids distinct.
      for (size_t b = 0; b < 16; ++b) note[b] = uint8_t((i >> (8 * (b % 4))) + b);
      // Sets the version digit of a UUID to 7; the line after it sets the two variant bits to
      // binary 10.
      note[6] = uint8_t(0x70 | (note[6] & 0x0F));
      note[8] = uint8_t(0x80 | (note[8] & 0x3F));
      auto sealed_note = notes::seal_note_blob(items.span(), items_id.bytes, note,
                                               ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (!sealed_note) std::abort();
      write_file(notes::note_path(pristine / "notes", note), *sealed_note);
    }
    Bytes content(attachment_size);
    // i * 131 alone would repeat every 256 bytes. Adding i >> 12 shifts the pattern by one at each
    // 4 KiB, so it repeats after 1 MiB instead.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 131 + (i >> 12));
    for (size_t a = 0; a < attachments; ++a) {
      std::array<uint8_t, 32> blob_id{};
      blob_id.fill(uint8_t(0x50 + a));
      const fs::path path = pristine / "attachments" / hex_lower(blob_id);
      const std::string type = "application/octet-stream";
      ContentFill fill = [&](const ChunkWriter& write) -> Result<void, IoError> {
        std::optional<IoError> failed;
        auto done = attachments::stream_new_attachment_blob(true, items.span(), items_id.span(), blob_id,
                                               ByteView(reinterpret_cast<const uint8_t*>(type.data()), type.size()),
                                               ByteView(content), [&](ByteView piece) {
                                                 auto w = write(piece);
                                                 if (!w) failed = w.error();
                                                 return bool(w);
                                               });
        if (!done) std::abort();
        return {};
      };
      if (!write_file_atomic_streamed(path, fill, true)) std::abort();
    }
  }

  // Has to run before each iteration, because a removal leaves the folder at epoch 2 without the
  // member. The copy also brings back the very vault.meta whose digest unlocked_state() records.
  void restore() {
    fs::remove_all(folder);
    fs::copy(pristine, folder, fs::copy_options::recursive);
  }
};

BenchVault& vault() {
  static BenchVault v(note_count(), attachment_count(), attachment_bytes());
  return v;
}

// A vault of notes only, one for each size asked for.
BenchVault& notes_vault(size_t notes) {
  // The map keeps a vault per size, so the two notes benchmarks share it and the child process
  // runs once for each size.
  static std::map<size_t, std::unique_ptr<BenchVault>> made;
  auto& v = made[notes];
  if (!v) v = std::make_unique<BenchVault>(notes, 0, 0);
  return *v;
}

uint64_t largest_file(const fs::path& dir) {
  uint64_t most = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) most = std::max<uint64_t>(most, e.file_size());
  return most;
}

// "before_mib" must be read after vault() has returned, so that building the fixture is not
// counted as growth. A peak that rises by 32 MiB over a largest sealed file of 16 MiB gives a
// ratio of 2. The file size and note count come from vault(), so this does not suit the notes-only
// benchmarks.
void report(benchmark::State& st, double before_mib) {
  const double peak = rss_mib();
  st.counters["peak_rss_mib"] = peak;
  st.counters["largest_file_mib"] = double(largest_file(vault().pristine)) / double(1 << 20);
  st.counters["peak_over_largest_file"] = (peak - before_mib) / st.counters["largest_file_mib"];
  st.counters["notes"] = double(note_count());
}

// Stands in for an unlock. The slot gets copies of the keys, because the fixture needs its own
// again for the next iteration.
VaultRuntimeState& unlocked_state(BenchVault& v, VaultRuntimeState& state) {
  UnlockedSlot slot;
  slot.items_key = v.items.copy();
  slot.owner_key = v.owner_key.copy();
  slot_set_group_key(slot, v.group_key.copy());
  slot.meta_vault_id = v.items_id;
  slot.meta_digest = sha256_digest(v.meta);
  // The lambda holds "slot" by reference. That is sound because run() does not return before the
  // coroutine has finished.
  run(state.slots.update([&](SlotMap& m) { m[v.id] = std::move(slot); }));
  return state;
}

// The floor: each item file's head read, then the file streamed into a
// sibling and moved over itself; the stores read whole and written beside.
void BM_PlainStreamedCopy(benchmark::State& st) {
  BenchVault& v = vault();
  const double before = rss_mib();
  std::vector<uint8_t> buffer(size_t(1) << 20);
  for (auto _ : st) {
    st.PauseTiming();
    v.restore();
    st.ResumeTiming();
    for (const char* dir : {"notes", "attachments"}) {
      for (const auto& e : fs::directory_iterator(v.folder / dir)) {
        if (!fs_sync::read_prefix(e.path(), 112)) std::abort();
        const fs::path tmp = e.path().string() + ".copy";
        int in = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) std::abort();
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
          if (!write_all(out, ByteView(buffer.data(), size_t(n)))) std::abort();
        // The data is flushed before the rename, so that after a crash the old name cannot point
        // at a file whose contents were not yet written.
        if (::fsync(out) != 0) std::abort();
        ::close(in);
        ::close(out);
        if (::rename(tmp.c_str(), e.path().c_str()) != 0) std::abort();
      }
      // One flush of the directory makes all the renames in it durable, instead of one for each
      // file.
      if (!fsync_dir(v.folder / dir)) std::abort();
    }
    for (const char* name : {"vault.prefs", "vault.meta"}) {
      auto bytes = fs_sync::read_file(v.folder / name);
      if (!bytes || !write_file_atomic(v.folder / name, *bytes, true)) std::abort();
    }
  }
  report(st, before);
}

void BM_RemoveMemberAndRotate(benchmark::State& st) {
  BenchVault& v = vault();
  BenchPaths paths(v.base);
  const std::string member = hex_lower(v.member.fingerprint());
  const double before = rss_mib();
  for (auto _ : st) {
    st.PauseTiming();
    v.restore();
    VaultRuntimeState state;
    unlocked_state(v, state);
    st.ResumeTiming();
    auto out = run(sync::remove_member_and_rotate(paths, local_vault_io(), state, member, v.owner));
    // The fixture starts at epoch 1, so one rotation must give 2. Any other result aborts, and no
    // time is reported for work that was not done.
    if (!out || out->epoch != 2) std::abort();
  }
  report(st, before);
}

// The baseline of a notes-only vault: the re-key alone, every note sealed
// again under the new items key and staged beside itself (no roster, stores,
// journal, promotion or sync state).
void BM_RekeyAndStageNotes(benchmark::State& st) {
  BenchVault& v = notes_vault(size_t(st.range(0)));
  const Key32 next = key_of(0x60);
  for (auto _ : st) {
    st.PauseTiming();
    v.restore();
    st.ResumeTiming();
    auto staged = run(sync::rekey_vault_items(local_vault_io(), v.folder, v.items_id.span(), v.items, next));
    // The staged files are left beside the originals; the next restore() clears them away with the
    // folder.
    if (!staged || !run(sync::stage_rekeyed_files(local_vault_io(), *staged))) std::abort();
  }
  st.counters["notes"] = double(v.notes);
}

// The whole removal in the same vault.
void BM_RemoveMemberFromNotes(benchmark::State& st) {
  BenchVault& v = notes_vault(size_t(st.range(0)));
  BenchPaths paths(v.base);
  const std::string member = hex_lower(v.member.fingerprint());
  for (auto _ : st) {
    st.PauseTiming();
    v.restore();
    VaultRuntimeState state;
    unlocked_state(v, state);
    st.ResumeTiming();
    auto out = run(sync::remove_member_and_rotate(paths, local_vault_io(), state, member, v.owner));
    if (!out || out->epoch != 2) std::abort();
  }
  st.counters["notes"] = double(v.notes);
}

BENCHMARK(BM_RekeyAndStageNotes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoveMemberFromNotes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
// Each iteration needs an untimed restore, so the count is fixed and the library does not choose
// its own to fill a minimum time.
BENCHMARK(BM_PlainStreamedCopy)->Unit(benchmark::kMillisecond)->Iterations(full_size() ? 1 : 3);
BENCHMARK(BM_RemoveMemberAndRotate)->Unit(benchmark::kMillisecond)->Iterations(full_size() ? 1 : 3);

}  // namespace
}  // namespace zuvo
