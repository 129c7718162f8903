// Layout of the search files.
//
// "vault.search": sealed blob, magic "ZUS1", version 1, kind 1, nonce (24),
//   ciphertext length (u32 BE), ciphertext; plaintext cap 0x10000000.
//   Plaintext (SearchSnapshot): manifest (map note id -> nonce), index
//   (next_doc, docs, doc_ids, terms, total_length), format_version 3,
//   index_version 2.
//
// "vault.search.delta": 30-byte header, then records.
//   header: "ZUS2" (4) | version 1 (1) | kind 1 (1) | sequence u64 BE (8)
//           | base fingerprint (16)
//   record: R u32 BE (4) | sequence u64 BE (8) | nonce (24) | ciphertext
//           (R - 32); R = plaintext length + 64, plaintext is a list of
//           DeltaOp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvo::search {

inline constexpr char kSearchSnapshotMagic[4] = {'Z', 'U', 'S', '1'};
inline constexpr char kSearchDeltaMagic[4] = {'Z', 'U', 'S', '2'};
inline constexpr std::uint8_t kSearchSnapshotKind = 1;
inline constexpr std::uint32_t kSearchPlaintextCap = 0x10000000;
inline constexpr std::uint8_t kSearchFormatVersion = 3;
inline constexpr std::uint8_t kSearchIndexVersion = 2;

inline constexpr std::size_t kSealedHeaderLength = 34;
inline constexpr std::size_t kFingerprintLength = 16;
inline constexpr std::size_t kDeltaHeaderLength = 30;
inline constexpr std::size_t kDeltaRecordOverhead = 68;
inline constexpr std::size_t kDeltaMaxPlaintext = 4'194'236;
inline constexpr std::uint64_t kDeltaMaxFileLength = 33'554'432;
inline constexpr std::size_t kDeltaMaxRecords = 8'192;
inline constexpr std::uint64_t kDeltaMinFoldLength = 262'144;

// Reservation caps: 1 MiB worth of elements.
inline constexpr std::size_t kReservePostings = 87'381;
inline constexpr std::size_t kReserveDocIds = 32'768;
inline constexpr std::size_t kReserveDocs = 11'915;
inline constexpr std::size_t kReserveDeltaOps = 8'738;
inline constexpr std::size_t kReserveAttachmentTexts = 14'563;

}  // namespace zuvo::search
