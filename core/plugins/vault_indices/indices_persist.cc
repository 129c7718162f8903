// The plaintext codec of "vault.indices" and the hydration rule.
#include "core/plugins/vault_indices/indices_persist.h"

#include "protocol/context_labels.h"
#include "protocol/result.h"

namespace zuvo::vault_indices {
namespace {

using wire::DecodeError;
using wire::Reader;
using wire::Writer;

constexpr std::size_t kReserveBytes = 1 << 20;

template <typename T>
constexpr std::size_t cap_for() {
  return kReserveBytes / sizeof(T);
}

void put_u32(Writer& w, std::uint32_t v) { w.varint(v); }

void encode_entry(Writer& w, const NoteIndices& e) {
  w.optional_text(e.title);
  w.optional_text(e.folder);
  w.optional_text(e.titleKey);
  w.varint(e.wikilinks.size());
  for (const auto& l : e.wikilinks) {
    w.text(l.target);
    w.text(l.targetKind);
    w.text(l.titleKey);
    w.optional_text(l.anchor);
    w.optional_text(l.blockId);
    w.optional_text(l.alias);
    w.boolean(l.embed);
    put_u32(w, l.byteStart);
    put_u32(w, l.byteEnd);
  }
  w.varint(e.tags.size());
  for (const auto& t : e.tags) {
    w.text(t.folded);
    w.text(t.display);
  }
  w.varint(e.properties.size());
  for (const auto& p : e.properties) {
    w.text(p.key);
    w.text(p.type);
    w.optional_text(p.value);
    w.boolean(p.elements.has_value());
    if (p.elements) {
      w.varint(p.elements->size());
      for (const auto& s : *p.elements) {
        w.text(s.type);
        w.text(s.value);
      }
    }
  }
  w.varint(e.blockAnchors.size());
  for (const auto& b : e.blockAnchors) {
    w.text(b.blockId);
    w.text(b.preview);
  }
  w.varint(e.tasks.size());
  for (const auto& t : e.tasks) {
    put_u32(w, t.lineIndex);
    w.text(t.rawLine);
    w.boolean(t.completed);
    w.boolean(t.oversized);
    w.optional_text(t.due);
    w.optional_text(t.repeat);
    w.optional_text(t.done);
    w.optional_text(t.priority);
    w.optional_text(t.remind);
  }
  w.varint(e.headings.size());
  for (const auto& h : e.headings) {
    w.text(h.text);
    w.u8(h.level);
  }
  w.boolean(e.live);
  w.boolean(e.grantable);
  w.optional_text(e.trashed);
  w.optional_text(e.deleted);
  w.optional_text(e.archived);
  w.boolean(e.template_);
  w.boolean(e.folderIndex);
  w.boolean(e.conflict);
  w.optional_text(e.conflictOf);
  w.boolean(e.hasSource);
  w.optional_text(e.kind);
  w.optional_text(e.done);
  w.boolean(e.updated.has_value());
  if (e.updated) w.zigzag(*e.updated);
}

template <typename T, typename F>
std::expected<std::vector<T>, DecodeError> decode_list(Reader& r, F decode_one) {
  const auto count = TRY(r.varint64());
  std::vector<T> out;
  out.reserve(r.reservation(count, cap_for<T>()));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(TRY(decode_one(r)));
  return out;
}

std::expected<WikilinkEdge, DecodeError> decode_edge(Reader& r) {
  WikilinkEdge l;
  l.target = TRY(r.text());
  l.targetKind = TRY(r.text());
  l.titleKey = TRY(r.text());
  l.anchor = TRY(r.optional_text());
  l.blockId = TRY(r.optional_text());
  l.alias = TRY(r.optional_text());
  l.embed = TRY(r.boolean());
  l.byteStart = TRY(r.varint32());
  l.byteEnd = TRY(r.varint32());
  return l;
}

std::expected<TagEntry, DecodeError> decode_tag(Reader& r) {
  TagEntry t;
  t.folded = TRY(r.text());
  t.display = TRY(r.text());
  return t;
}

std::expected<PropertyScalar, DecodeError> decode_scalar(Reader& r) {
  PropertyScalar s;
  s.type = TRY(r.text());
  s.value = TRY(r.text());
  return s;
}

std::expected<PropertyEntry, DecodeError> decode_property(Reader& r) {
  PropertyEntry p;
  p.key = TRY(r.text());
  p.type = TRY(r.text());
  p.value = TRY(r.optional_text());
  if (TRY(r.present())) p.elements = TRY(decode_list<PropertyScalar>(r, decode_scalar));
  return p;
}

std::expected<BlockAnchor, DecodeError> decode_anchor(Reader& r) {
  BlockAnchor b;
  b.blockId = TRY(r.text());
  b.preview = TRY(r.text());
  return b;
}

std::expected<TaskRecord, DecodeError> decode_task(Reader& r) {
  TaskRecord t;
  t.lineIndex = TRY(r.varint32());
  t.rawLine = TRY(r.text());
  t.completed = TRY(r.boolean());
  t.oversized = TRY(r.boolean());
  t.due = TRY(r.optional_text());
  t.repeat = TRY(r.optional_text());
  t.done = TRY(r.optional_text());
  t.priority = TRY(r.optional_text());
  t.remind = TRY(r.optional_text());
  return t;
}

std::expected<HeadingEntry, DecodeError> decode_heading(Reader& r) {
  HeadingEntry h;
  h.text = TRY(r.text());
  h.level = TRY(r.u8());
  return h;
}

std::expected<NoteIndices, DecodeError> decode_entry(Reader& r) {
  NoteIndices e;
  e.title = TRY(r.optional_text());
  e.folder = TRY(r.optional_text());
  e.titleKey = TRY(r.optional_text());
  e.wikilinks = TRY(decode_list<WikilinkEdge>(r, decode_edge));
  e.tags = TRY(decode_list<TagEntry>(r, decode_tag));
  e.properties = TRY(decode_list<PropertyEntry>(r, decode_property));
  e.blockAnchors = TRY(decode_list<BlockAnchor>(r, decode_anchor));
  e.tasks = TRY(decode_list<TaskRecord>(r, decode_task));
  e.headings = TRY(decode_list<HeadingEntry>(r, decode_heading));
  e.live = TRY(r.boolean());
  e.grantable = TRY(r.boolean());
  e.trashed = TRY(r.optional_text());
  e.deleted = TRY(r.optional_text());
  e.archived = TRY(r.optional_text());
  e.template_ = TRY(r.boolean());
  e.folderIndex = TRY(r.boolean());
  e.conflict = TRY(r.boolean());
  e.conflictOf = TRY(r.optional_text());
  e.hasSource = TRY(r.boolean());
  e.kind = TRY(r.optional_text());
  e.done = TRY(r.optional_text());
  if (TRY(r.present())) e.updated = TRY(r.zigzag());
  return e;
}

std::expected<IndicesPayload, DecodeError> decode_payload(Reader& r) {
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
    auto entry = TRY(decode_entry(r));
    auto [it, inserted] = p.notes.try_emplace(std::move(id));
    if (!inserted) wipe_note_indices(it->second);
    it->second = std::move(entry);
  }
  return p;
}

}  // namespace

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
    encode_entry(w, entry);
  }
  return w.finish();
}

std::expected<IndicesPayload, DecodeError> decode_indices_payload_plaintext(ByteView plaintext) {
  Reader r(plaintext);
  auto payload = decode_payload(r);
  return payload;
}

HydrationPlan plan_hydration(const NonceMap& stored_nonces, const IndicesMap& stored_notes,
                             const NonceMap& current_nonces) {
  HydrationPlan plan;
  for (const auto& [id, nonce] : current_nonces) {
    const auto stored = stored_nonces.find(id);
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
  auto plan = plan_hydration(stored.nonces, stored.notes, current_nonces);
  for (const auto& id : plan.gone) {
    if (auto it = stored.notes.find(id); it != stored.notes.end()) {
      wipe_note_indices(it->second);
      stored.notes.erase(it);
    }
  }
  replace_note_indices(state, std::move(stored.notes), vault);
  return std::move(plan.stale);
}

Result<SecretBytes, BlobOpenError> open_vault_indices_blob(KeyView key, const AccountHash& vault, ByteView file) {
  const Bytes aad = blob_aad_v1(labels::kAadVaultIndices, vault.span());
  const std::uint8_t kinds[] = {kIndicesKind};
  return open_blob_inline_aad(key, std::string_view(kIndicesMagic, 4), kinds, aad, kIndicesPlaintextCap, file);
}

Result<Bytes, BlobOpenError> seal_vault_indices_blob(KeyView key, const AccountHash& vault, ByteView plaintext) {
  const Bytes aad = blob_aad_v1(labels::kAadVaultIndices, vault.span());
  return seal_blob_with_aad(key, std::string_view(kIndicesMagic, 4), kIndicesKind, aad, kIndicesPlaintextCap,
                            plaintext);
}

std::optional<IndicesPayload> load_indices_payload(KeyView key, const AccountHash& vault, ByteView file) {
  const auto plaintext = open_vault_indices_blob(key, vault, file);
  if (!plaintext) return std::nullopt;
  auto payload = decode_indices_payload_plaintext(plaintext->view());
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

Result<Bytes, BlobOpenError> encode_vault_indices_payload(KeyView key, const AccountHash& vault,
                                                          const NonceMap& nonces, const IndicesMap& notes) {
  const SecretBytes plaintext = encode_indices_payload_plaintext(nonces, notes);
  return seal_vault_indices_blob(key, vault, plaintext.view());
}

NonceMap indexed_note_nonces(const NonceMap& current, const IndicesMap& snapshot) {
  NonceMap out;
  for (const auto& [id, nonce] : current)
    if (snapshot.contains(id)) out.emplace(id, nonce);
  return out;
}

}  // namespace zuvo::vault_indices
