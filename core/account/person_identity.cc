// Seals, stores and opens the person key seed of the account folder.
#include "core/account/person_identity.h"

#include <algorithm>
#include <thread>

#include "core/co_try.h"
#include "core/task.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo {
namespace {

using E = PersonIdentityError;

// Read through person_params() on the threads that derive and seal, with no lock around it, so it
// has to be set before an operation starts and left alone until that operation ends.
std::optional<KdfParams> g_test_params;

KdfParams person_params() { return g_test_params.value_or(kPersonKdfParams); }

// Unicode White_Space in UTF-8; anything else (also invalid UTF-8) counts as content.
size_t whitespace_len(ByteView s, size_t i) {
  uint8_t c = s[i];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Reads past the end yield -1, which equals no byte, so a sequence cut off at the end of the
  // phrase counts as content instead of being read out of bounds.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? s[i + k] : -1; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
  if (c == 0xe2 && at(1) == 0x80) {
    int t = at(2);
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Big-endian: 3,200 is written as 00 00 0c 80.
void put_u32be(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32be(const uint8_t* in) {
  // Each byte is widened to uint32_t before the shift; as a promoted int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

Result<Path, E> account_file(const VaultPathProvider& provider, std::string_view name) {
  auto dir = provider.account_dir();
  // A provider without an account folder is reported like a storage failure, so callers need no
  // separate case for it.
  if (!dir) return std::unexpected(E::Io);
  return *dir / name;
}

enum class StoredFile { Present, Absent };

// The key-pair file: its bytes, Absent for not found or cleared, Io otherwise.
asio::awaitable<Result<std::pair<StoredFile, Bytes>, E>> read_keypair_file(const VaultPathProvider& provider,
                                                                          VaultIo& storage) {
  auto path = CO_TRY(person_keypair_path(provider));
  auto bytes = co_await storage.read(path);
  if (!bytes) {
    // Not found is a normal outcome here. Other read failures must stay errors, because
    // open_person_identity answers Absent by writing a new key pair over whatever the path holds.
    if (bytes.error() == IoFailureKind::NotFound) co_return std::pair{StoredFile::Absent, Bytes{}};
    co_return std::unexpected(E::Io);
  }
  if (is_cleared_person_keypair(*bytes)) co_return std::pair{StoredFile::Absent, Bytes{}};
  co_return std::pair{StoredFile::Present, std::move(*bytes)};
}

}  // namespace

// The phrase bytes are hashed as they are, without trimming or normalizing: "a" and "a " give
// different ids, and so different keys in both derivations that take the id. Changing the label or
// the 16-byte cut would make existing sealed files impossible to open.
PersonId derive_person_id(ByteView phrase) {
  auto digest = Sha256().update(labels::kPersonId).update(phrase).finish();
  PersonId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// Steps over one white-space character at a time and stops at the first content byte. The bytes 20
// c2 a0 78 advance by 1, then by 2, and "x" at index 3 gives true. An empty phrase skips the loop
// and gives false.
bool person_phrase_present(ByteView phrase) {
  for (size_t i = 0; i < phrase.size();) {
    size_t n = whitespace_len(phrase, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

Result<Path, E> person_keypair_path(const VaultPathProvider& provider) {
  return account_file(provider, kPersonKeypairFileName);
}

Result<Path, E> person_key_transition_path(const VaultPathProvider& provider) {
  return account_file(provider, kPersonKeyTransitionFileName);
}

// Sealing and opening both call this, so the bytes must stay identical for as long as sealed files
// exist; a single changed byte makes every stored key pair fail to open.
std::array<uint8_t, kPersonKeypairAadSize> person_keypair_aad() {
  std::array<uint8_t, kPersonKeypairAadSize> aad{};
  // Keeps the copies below inside the array: a prefix of 10 bytes, 3 single bytes and a label of
  // 19 make 32. It also keeps the label length under 256, which the constant 0 as high length byte
  // relies on.
  static_assert(labels::kAadPrefixV2.size() + 3 + labels::kAadPersonKeypair.size() == kPersonKeypairAadSize);
  auto it = std::copy(labels::kAadPrefixV2.begin(), labels::kAadPrefixV2.end(), aad.begin());
  *it++ = 2;
  *it++ = 0;
  *it++ = static_cast<uint8_t>(labels::kAadPersonKeypair.size());
  std::copy(labels::kAadPersonKeypair.begin(), labels::kAadPersonKeypair.end(), it);
  return aad;
}

bool is_cleared_person_keypair(ByteView file) {
  // The size test matters as much as the zeros: all_of is true for an empty range, so an empty
  // file would otherwise read as cleared. A run of zeros of another length is not cleared and
  // fails to unseal.
  return file.size() == kPersonKeypairFileSize && std::all_of(file.begin(), file.end(), [](uint8_t b) { return b == 0; });
}

// Goes from phrase to root key to seeds to key pair with no random input, so the same phrase, id
// and parameters give the same pair again. open_person_identity depends on this when it compares
// fingerprints; other parameters yield another pair.
Result<PersonKeypair, E> person_keypair_from_phrase(ByteView phrase, const PersonId& person_id) {
  auto root = derive_person_identity_key(phrase, person_id, person_params());
  if (!root) return std::unexpected(E::Crypto);
  PersonKeySeeds seeds = derive_person_keys(root->span());
  return person_keypair_from_seed(seeds);  // root and seeds wipe themselves
}

Result<Bytes, E> seal_person_keypair_file(ByteView phrase, const PersonId& person_id, const PersonKeypair& keypair) {
  Salt16 salt{};
  if (!secure_random(salt)) return std::unexpected(E::Backend);
  // Taken once, so the parameters used for the key are the ones written into the file. If the two
  // differed, unsealing would derive another key and fail.
  const KdfParams params = person_params();
  auto key = derive_person_keypair_key(phrase, person_id, salt, params);
  if (!key) return std::unexpected(E::Crypto);
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(E::Crypto);

  // The order 64 | 32 | 32 fills offsets 0, 64 and 96 and must match the spans cut in
  // unseal_person_keypair_bytes. The buffer holds raw secret seeds, hence the secret array type.
  SecretArray<kPersonKeySeedBytes> seeds;
  std::copy_n(keypair.ml_kem_seed().begin(), 64, seeds.data());
  std::copy_n(keypair.ed25519_seed().begin(), 32, seeds.data() + 64);
  std::copy_n(keypair.ml_dsa_seed().begin(), 32, seeds.data() + 96);
  auto aad = person_keypair_aad();
  auto sealed = aead_seal(key->span(), nonce, seeds.view(), aad);
  // Sealing adds 32 bytes, so 128 become 160. Together with 16 + 11 + 24 in front this gives the
  // 211 bytes that the cleared-file test also counts on.
  if (!sealed || sealed->size() != kPersonKeySeedBytes + 32) return std::unexpected(E::Crypto);

  Bytes file;
  file.reserve(kPersonKeypairFileSize);
  file.insert(file.end(), salt.begin(), salt.end());
  auto serial = kdf_params_serial(params);
  file.insert(file.end(), serial.begin(), serial.end());
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

// Undoes seal_person_keypair_file. A wrong phrase, a damaged file and a cleared one all end in
// Crypto, so a caller cannot tell them apart from the error.
Result<PersonKeypair, E> unseal_person_keypair_bytes(ByteView file, ByteView phrase, const PersonId& person_id) {
  if (is_cleared_person_keypair(file)) return std::unexpected(E::Crypto);
  // Must come before the fixed indexes and subspans below, which reach up to offset 51.
  if (file.size() < kPersonKeypairMinFileSize) return std::unexpected(E::Crypto);
  if (file[16] != kKdfKindArgon2id || file[26] != kArgon2Version13) return std::unexpected(E::Crypto);
  // The parameters come from the file and not from person_params(), so a file sealed under other
  // settings still opens. Bytes 17 to 20 are the memory, 21 to 24 the iterations, 25 the lanes and
  // 26 the version.
  KdfParams params{get_u32be(&file[17]), get_u32be(&file[21]), file[25], file[26]};
  // Checked before the derivation runs, so a damaged header cannot ask Argon2id for memory or time
  // beyond the accepted range.
  if (!kdf_params_in_range(params)) return std::unexpected(E::Crypto);

  auto salt = file.subspan<0, 16>();
  auto key = derive_person_keypair_key(phrase, person_id, salt, params);
  if (!key) return std::unexpected(E::Crypto);
  auto opened = aead_open(key->span(), file.subspan<27, 24>(), file.subspan(51), person_keypair_aad());
  // The three fixed-length spans below are cut without a check of their own, so exactly 128 opened
  // bytes are required first.
  if (!opened || opened->size() != kPersonKeySeedBytes) return std::unexpected(E::Crypto);
  ByteView seeds = opened->view();
  return person_keypair_from_seed(std::span<const uint8_t, 64>(seeds.data(), 64),
                                  std::span<const uint8_t, 32>(seeds.data() + 64, 32),
                                  std::span<const uint8_t, 32>(seeds.data() + 96, 32));
}

// The old pair vouches for the new one: the payload holds the stored pair's public keys, but its
// fingerprint field is replaced by the new fingerprint, and the stored pair signs it.
Result<Bytes, E> build_person_key_transition(const PersonKeypair& stored,
                                             std::span<const uint8_t, kPersonFingerprintSize> new_fingerprint) {
  PersonPublicKeys keys = stored.public_keys();
  std::copy(new_fingerprint.begin(), new_fingerprint.end(), keys.fingerprint.begin());
  const auto payload = keys.to_bytes();

  // The label is signed but not written into the envelope, so whoever checks the signatures has to
  // put it in front of the payload again.
  Bytes message;
  message.reserve(labels::kSignPersonKeyTransition.size() + payload.size());
  message.insert(message.end(), labels::kSignPersonKeyTransition.begin(), labels::kSignPersonKeyTransition.end());
  message.insert(message.end(), payload.begin(), payload.end());
  auto signature = sign_as_person(stored, message);
  if (!signature) return std::unexpected(E::Backend);

  // Signed envelope: u32be payload length | payload | Ed25519 | ML-DSA-65.
  Bytes out(4);
  put_u32be(out.data(), static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), signature->ed25519.begin(), signature->ed25519.end());
  out.insert(out.end(), signature->ml_dsa.begin(), signature->ml_dsa.end());
  // 4 + 3,200 + 64 + 3,309 = 6,577; a signature of another length is refused here, before it
  // reaches the disk.
  if (out.size() != kPersonKeyTransitionSize) return std::unexpected(E::Backend);
  return out;
}

asio::awaitable<Result<void, E>> seal_and_write_person_keypair(const VaultPathProvider& provider, VaultIo& storage,
                                                               SecretBytes phrase, PersonId person_id,
                                                               PersonKeypair keypair) {
  // Phrase and key pair move into the job, so it owns its secrets while the coroutine is
  // suspended. Callers that still need the pair pass a copy.
  auto job = [phrase = std::move(phrase), person_id, keypair = std::move(keypair)] {
    return seal_person_keypair_file(phrase.view(), person_id, keypair);
  };
  auto sealed = co_await run_blocking(std::move(job));
  // Two layers of result: the outer one belongs to run_blocking, the inner one to the sealing
  // itself, whose own error code is passed on.
  if (!sealed) co_return std::unexpected(E::Crypto);
  if (!*sealed) co_return std::unexpected(sealed->error());
  auto path = CO_TRY(person_keypair_path(provider));
  // The account folder may not exist yet on a first open.
  if (!co_await storage.create_dir_all(path.parent_path())) co_return std::unexpected(E::Io);
  auto written = co_await storage.write(path, std::move(**sealed), WriteOptions::replace());
  if (!written) co_return std::unexpected(E::Io);
  co_return Result<void, E>{};
}

// Ends in one of three ways: a new identity is written, the stored one matches and nothing is
// written, or the stored one is replaced after a signed transition has been saved.
asio::awaitable<Result<OpenedPersonIdentity, E>> open_person_identity(const VaultPathProvider& provider,
                                                                      VaultIo& storage, SecretBytes phrase) {
  if (!person_phrase_present(phrase.view())) co_return std::unexpected(E::EmptyPhrase);
  const PersonId person_id = derive_person_id(phrase.view());
  auto fetched = co_await read_keypair_file(provider, storage);
  auto stored_file = CO_TRY(std::move(fetched));

  if (stored_file.first == StoredFile::Absent) {
    // A copy, because the phrase itself is moved into the sealing step afterwards.
    auto derive = [phrase = phrase.copy(), person_id] { return person_keypair_from_phrase(phrase.view(), person_id); };
    auto derived = co_await run_blocking(std::move(derive));
    if (!derived) co_return std::unexpected(E::Crypto);
    if (!*derived) co_return std::unexpected(derived->error());
    PersonKeypair keypair = std::move(**derived);
    // The new pair is returned only after it has been written, so a caller does not get an
    // identity that the next open would fail to find.
    CO_TRY_VOID(
        co_await seal_and_write_person_keypair(provider, storage, std::move(phrase), person_id, keypair.copy()));
    co_return OpenedPersonIdentity{std::move(keypair), std::nullopt};
  }

  // Unseal the stored pair, then derive the pair the phrase gives now.
  struct Both {
    PersonKeypair stored;
    PersonKeypair derived;
  };
  // The two derivations are independent: they run side by side, so an open
  // costs about one Argon2id in time (and two in memory).
  auto open_and_derive = [phrase = phrase.copy(), person_id,
                          file = std::move(stored_file.second)]() -> Result<Both, E> {
    // Starts empty and is filled by the second thread; it must not be read before the join.
    std::optional<Result<PersonKeypair, E>> derived;
    std::thread second([&] { derived.emplace(person_keypair_from_phrase(phrase.view(), person_id)); });
    auto stored = unseal_person_keypair_bytes(file, phrase.view(), person_id);
    // The thread refers to locals of this lambda, so it is joined before either error return
    // below.
    second.join();
    // A wrong phrase ends here, before any write, and leaves the stored file as it was.
    if (!stored) return std::unexpected(stored.error());
    if (!*derived) return std::unexpected(derived->error());
    return Both{std::move(*stored), std::move(**derived)};
  };
  auto both = co_await run_blocking(std::move(open_and_derive));
  if (!both) co_return std::unexpected(E::Crypto);
  if (!*both) co_return std::unexpected(both->error());
  Both pairs = std::move(**both);

  // Equal fingerprints mean the phrase still gives the stored pair. The file is not resealed and
  // keeps its salt and parameters.
  if (ct_equal(pairs.stored.fingerprint(), pairs.derived.fingerprint()))
    co_return OpenedPersonIdentity{std::move(pairs.derived), std::nullopt};

  // Needs the stored pair's secret keys, so it has to be built before the sealed file is
  // overwritten with the new pair.
  auto transition = CO_TRY(build_person_key_transition(pairs.stored, pairs.derived.fingerprint()));

  auto pending_path = CO_TRY(person_key_transition_path(provider));
  if (!co_await storage.create_dir_all(pending_path.parent_path())) co_return std::unexpected(E::Io);
  // Written before the sealed file is replaced. If the run stops between the two writes, the old
  // pair is still stored and the next open builds the transition again; in the reverse order the
  // old pair would be gone with no transition saved.
  if (!co_await storage.write(pending_path, transition, WriteOptions::replace())) co_return std::unexpected(E::Io);
  CO_TRY_VOID(
      co_await seal_and_write_person_keypair(provider, storage, std::move(phrase), person_id, pairs.derived.copy()));
  co_return OpenedPersonIdentity{std::move(pairs.derived), std::move(transition)};
}

asio::awaitable<Result<PersonKeypair, E>> unseal_person_keypair(const VaultPathProvider& provider, VaultIo& storage,
                                                                SecretBytes phrase) {
  if (!person_phrase_present(phrase.view())) co_return std::unexpected(E::EmptyPhrase);
  const PersonId person_id = derive_person_id(phrase.view());
  auto fetched = co_await read_keypair_file(provider, storage);
  auto stored_file = CO_TRY(std::move(fetched));
  // With nothing stored there is nothing to open; unlike open_person_identity this does not derive
  // a pair in its place.
  if (stored_file.first == StoredFile::Absent) co_return std::unexpected(E::Crypto);
  auto job = [phrase = std::move(phrase), person_id, file = std::move(stored_file.second)] {
    return unseal_person_keypair_bytes(file, phrase.view(), person_id);
  };
  auto opened = co_await run_blocking(std::move(job));
  if (!opened) co_return std::unexpected(E::Crypto);
  co_return std::move(*opened);
}

asio::awaitable<Result<std::optional<Bytes>, E>> person_key_transition_pending(const VaultPathProvider& provider,
                                                                               VaultIo& storage) {
  auto path = CO_TRY(person_key_transition_path(provider));
  auto bytes = co_await storage.read(path);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return std::optional<Bytes>{};
    co_return std::unexpected(E::Io);
  }
  // A transition has a fixed nonzero size, so an empty file is an error and not the same as none
  // pending. Other lengths are handed on as read.
  if (bytes->empty()) co_return std::unexpected(E::Crypto);
  co_return std::optional<Bytes>(std::move(*bytes));
}

namespace detail {
void set_person_kdf_params_for_testing(std::optional<KdfParams> params) noexcept { g_test_params = params; }
}  // namespace detail

}  // namespace zuvo
