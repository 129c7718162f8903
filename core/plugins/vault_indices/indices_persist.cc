// The plaintext codec of "vault.indices" and the hydration rule.
#include "core/plugins/vault_indices/indices_persist.h"

#include <tuple>

#include "protocol/context_labels.h"
#include "protocol/result.h"

namespace zuvo::vault_indices {
namespace {

using wire::DecodeError;
using wire::Reader;
using wire::Writer;

// Divided by the element size to give the limit passed with a list's stored count when room is
// reserved: with 32-byte elements, 1048576 / 32 = 32768. A longer list still decodes, growing as
// elements arrive.
constexpr std::size_t kReserveBytes = 1 << 20;

// The stored fields of each record, in stored order. A member's type says
// how it is stored: a text or an optional text, a boolean byte, a varint
// (u32) or a byte (u8), a presence byte before an optional zigzag integer
// or list, and a varint count before the elements of a list.
constexpr auto stored_fields(const WikilinkEdge*) {
  using E = WikilinkEdge;
  // These tables are the stored format itself. Fields carry no tag or name, and encode and decode
  // both walk the same tuple, so reordering, adding or dropping a member here makes blobs already
  // written decode wrongly.
  return std::tuple{&E::target, &E::targetKind, &E::titleKey, &E::anchor, &E::blockId,
                    &E::alias, &E::embed, &E::byteStart, &E::byteEnd};
}
constexpr auto stored_fields(const TagEntry*) { return std::tuple{&TagEntry::folded, &TagEntry::display}; }
constexpr auto stored_fields(const PropertyScalar*) {
  return std::tuple{&PropertyScalar::type, &PropertyScalar::value};
}
constexpr auto stored_fields(const PropertyEntry*) {
  using P = PropertyEntry;
  return std::tuple{&P::key, &P::type, &P::value, &P::elements};
}
constexpr auto stored_fields(const BlockAnchor*) { return std::tuple{&BlockAnchor::blockId, &BlockAnchor::preview}; }
constexpr auto stored_fields(const TaskRecord*) {
  using T = TaskRecord;
  return std::tuple{&T::lineIndex, &T::rawLine, &T::completed, &T::oversized, &T::due,
                    &T::repeat, &T::done, &T::priority, &T::remind};
}
constexpr auto stored_fields(const HeadingEntry*) { return std::tuple{&HeadingEntry::text, &HeadingEntry::level}; }
constexpr auto stored_fields(const NoteIndices*) {
  using N = NoteIndices;
  // Nested lists are stored inline at their place in this order, so an error in one tag or task
  // fails the whole entry.
  return std::tuple{&N::title, &N::folder, &N::titleKey, &N::wikilinks, &N::tags, &N::properties,
                    &N::blockAnchors, &N::tasks, &N::headings, &N::live, &N::grantable, &N::trashed,
                    &N::deleted, &N::archived, &N::template_, &N::folderIndex, &N::conflict,
                    &N::conflictOf, &N::hasSource, &N::kind, &N::done, &N::updated};
}

// A record: a type with a stored_fields table.
template <typename R>
concept StoredRecord = requires(const R* r) { stored_fields(r); };

// The member's declared type picks the overload, so changing a field from std::uint8_t to
// std::uint32_t in its struct changes the stored bytes with no edit here.
void encode(Writer& w, const std::string& v) { w.text(v); }
void encode(Writer& w, const std::optional<std::string>& v) { w.optional_text(v); }
void encode(Writer& w, bool v) { w.boolean(v); }
void encode(Writer& w, std::uint8_t v) { w.u8(v); }
void encode(Writer& w, std::uint32_t v) { w.varint(v); }
// Absent and zero stay distinct: absent is the presence byte alone, while zero is a presence byte
// followed by the zigzag value.
void encode(Writer& w, const std::optional<std::int64_t>& v) {
  w.boolean(v.has_value());
  if (v) w.zigzag(*v);
}
// Declared ahead of its body because the list overload calls it for record elements, and its own
// body in turn needs the list overloads. An overload for a new field type belongs above that body
// too.
template <StoredRecord R>
void encode(Writer& w, const R& record);
template <typename T>
void encode(Writer& w, const std::vector<T>& items) {
  w.varint(items.size());
  for (const auto& item : items) encode(w, item);
}
// An absent list and an empty one differ: the first is a presence byte alone, the second a
// presence byte and a count of 0.
template <typename T>
void encode(Writer& w, const std::optional<std::vector<T>>& items) {
  w.boolean(items.has_value());
  if (items) encode(w, *items);
}
template <StoredRecord R>
void encode(Writer& w, const R& record) {
  // The comma fold runs strictly left to right, which is what keeps the bytes in table order.
  std::apply([&](auto... member) { (encode(w, record.*member), ...); }, stored_fields(&record));
}

using Step = std::expected<void, DecodeError>;

// Writes to the target only on success; an error passes through and leaves the target as it was.
template <typename T, typename V>
Step take(std::expected<T, DecodeError> got, V& out) {
  if (!got) return std::unexpected(got.error());
  out = std::move(*got);
  return {};
}

Step decode(Reader& r, std::string& v) { return take(r.text(), v); }
Step decode(Reader& r, std::optional<std::string>& v) { return take(r.optional_text(), v); }
Step decode(Reader& r, bool& v) { return take(r.boolean(), v); }
Step decode(Reader& r, std::uint8_t& v) { return take(r.u8(), v); }
Step decode(Reader& r, std::uint32_t& v) { return take(r.varint32(), v); }
Step decode(Reader& r, std::optional<std::int64_t>& v) {
  // An absent value leaves the target untouched rather than resetting it, so decoding relies on a
  // freshly made record whose optionals are empty.
  if (TRY(r.present())) return take(r.zigzag(), v.emplace());
  return {};
}
template <StoredRecord R>
Step decode(Reader& r, R& record);
template <typename T>
Step decode(Reader& r, std::vector<T>& items) {
  const auto count = TRY(r.varint64());
  // The count is read from the stored bytes, so it is not used directly as an allocation size. The
  // loop below still asks for every counted element and ends at the first one that fails.
  items.reserve(r.reservation(count, kReserveBytes / sizeof(T)));
  for (std::uint64_t i = 0; i < count; ++i) TRY_VOID(decode(r, items.emplace_back()));
  return {};
}
template <typename T>
Step decode(Reader& r, std::optional<std::vector<T>>& items) {
  if (TRY(r.present())) return decode(r, items.emplace());
  return {};
}
template <StoredRecord R>
Step decode(Reader& r, R& record) {
  // Starts out as success and then holds the outcome of the latest field. The && fold skips the
  // remaining fields after a failure, so they keep their defaults and the error is returned.
  Step result;
  // Stops at the first field that fails.
  std::apply([&](auto... member) { (void)((result = decode(r, record.*member)) && ...); }, stored_fields(&record));
  return result;
}

std::expected<NoteIndices, DecodeError> decode_entry(Reader& r) {
  NoteIndices e;
  TRY_VOID(decode(r, e));
  return e;
}

std::expected<IndicesPayload, DecodeError> decode_payload(Reader& r) {
  // On an early return its destructor wipes the entries already stored in it.
  IndicesPayload p;
  auto count = TRY(r.varint64());
  for (std::uint64_t i = 0; i < count; ++i) {
    auto id = TRY(r.text());
    const auto nonce = TRY(r.nonce());
    p.nonces.insert_or_assign(std::move(id), nonce);
  }
  count = TRY(r.varint64());
  for (std::uint64_t i = 0; i < count; ++i) {
    auto id = TRY(r.text());
    // Decoded before the map is touched, so a failing entry never leaves a default one under its
    // id.
    auto entry = TRY(decode_entry(r));
    auto [it, inserted] = p.notes.try_emplace(std::move(id));
    // For a repeated id the earlier entry is wiped before the move assignment below replaces it.
    if (!inserted) wipe_note_indices(it->second);
    it->second = std::move(entry);
  }
  return p;
}

}  // namespace

// The two maps are written with separate counts and need not hold the same ids: an entry without a
// nonce is still stored, and plan_hydration then reports its note stale if the note is current.
SecretBytes encode_indices_payload_plaintext(const NonceMap& nonces, const IndicesMap& notes) {
  Writer w;
  w.varint(nonces.size());
  for (const auto& [id, nonce] : nonces) {
    w.text(id);
    w.nonce(nonce);
  }
  w.varint(notes.size());
  for (const auto& [id, entry] : notes) {
    w.text(id);
    encode(w, entry);
  }
  return w.finish();
}

std::expected<IndicesPayload, DecodeError> decode_indices_payload_plaintext(ByteView plaintext) {
  Reader r(plaintext);
  auto payload = decode_payload(r);
  return payload;
}

// With current nonces a=1, b=2, c=3, stored nonces a=1, b=9, d=4 and stored entries for a, b and
// d, stale is b (nonce differs) and c (nothing stored), and gone is d.
HydrationPlan plan_hydration(const NonceMap& stored_nonces, const IndicesMap& stored_notes,
                             const NonceMap& current_nonces) {
  HydrationPlan plan;
  for (const auto& [id, nonce] : current_nonces) {
    const auto stored = stored_nonces.find(id);
    // The last test catches a stored nonce that has no entry beside it: the nonce matches, yet
    // there is nothing to install.
    if (stored == stored_nonces.end() || stored->second != nonce || !stored_notes.contains(id))
      plan.stale.push_back(id);
  }
  for (const auto& [id, nonce] : stored_nonces)
    if (!current_nonces.contains(id)) plan.gone.push_back(id);
  return plan;
}

std::vector<std::string> hydrate_indices(VaultIndicesState& state, IndicesPayload stored,
                                         const NonceMap& current_nonces,
                                         std::optional<IndicesVaultTag> vault) {
  // Must run before any entry is erased or moved, since it reads the stored maps. With
  // plan_hydration's example, d is erased, a and b are installed, only a is listed as matching,
  // and b and c are returned.
  auto plan = plan_hydration(stored.nonces, stored.notes, current_nonces);
  for (const auto& id : plan.gone) {
    if (auto it = stored.notes.find(id); it != stored.notes.end()) {
      wipe_note_indices(it->second);
      stored.notes.erase(it);
    }
  }
  // An entry the marker shows current is known to match its file; a stale
  // one stays until the interface indexes its note again.
  EntryNonces matching;
  for (const auto& [id, entry] : stored.notes)
    if (auto now = current_nonces.find(id); now != current_nonces.end())
      if (auto then = stored.nonces.find(id); then != stored.nonces.end() && then->second == now->second)
        matching.emplace(id, now->second);
  // Moves the entries out, so the matching nonces have to be collected first.
  replace_note_indices(state, std::move(stored.notes), vault, std::move(matching));
  return std::move(plan.stale);
}

Result<SecretBytes, BlobOpenError> open_vault_indices_blob(KeyView key, const AccountHash& vault, ByteView file) {
  // The additional data must be built identically here and when sealing. It includes the account
  // hash, so a blob sealed for one vault does not open for another, even under the same key.
  const Bytes aad = blob_aad_v1(labels::kAadVaultIndices, vault.span());
  const std::uint8_t kinds[] = {kIndicesKind};
  // The length is given explicitly because the magic is four characters with no terminator.
  return open_blob_inline_aad(key, std::string_view(kIndicesMagic, 4), kinds, aad, kIndicesPlaintextCap, file);
}

Result<Bytes, BlobOpenError> seal_vault_indices_blob(KeyView key, const AccountHash& vault, ByteView plaintext) {
  const Bytes aad = blob_aad_v1(labels::kAadVaultIndices, vault.span());
  return seal_blob_with_aad(key, std::string_view(kIndicesMagic, 4), kIndicesKind, aad, kIndicesPlaintextCap,
                            plaintext);
}

// A blob that fails to open and a plaintext that fails to decode give the same empty result, so
// the caller cannot tell them apart.
std::optional<IndicesPayload> load_indices_payload(KeyView key, const AccountHash& vault, ByteView file) {
  const auto plaintext = open_vault_indices_blob(key, vault, file);
  if (!plaintext) return std::nullopt;
  auto payload = decode_indices_payload_plaintext(plaintext->view());
  if (!payload) return std::nullopt;
  // The move is required: the payload cannot be copied, as each copy would hold entries to wipe.
  return std::move(*payload);
}

Result<Bytes, BlobOpenError> encode_vault_indices_payload(KeyView key, const AccountHash& vault,
                                                          const NonceMap& nonces, const IndicesMap& notes) {
  // Held as SecretBytes for the length of the sealing call; only the sealed bytes are returned.
  const SecretBytes plaintext = encode_indices_payload_plaintext(nonces, notes);
  return seal_vault_indices_blob(key, vault, plaintext.view());
}

// With current a=5, b=6, c=7, entries for a and b, and made_from a=5, b=4, the result is a=5
// alone. An entry whose source nonce is unknown is left out as well.
NonceMap indexed_note_nonces(const NonceMap& current, const IndicesMap& snapshot, const EntryNonces& made_from) {
  NonceMap out;
  for (const auto& [id, nonce] : current) {
    if (!snapshot.contains(id)) continue;
    const auto made = made_from.find(id);
    if (made != made_from.end() && made->second == nonce) out.emplace(id, nonce);
  }
  return out;
}

}  // namespace zuvo::vault_indices
