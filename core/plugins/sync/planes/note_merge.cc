// CRDT note merge and the heads check of synced notes.
#include "core/plugins/sync/planes/note_merge.h"

#include <tuple>

#include "core/plugins/notes/frontmatter.h"
#include "crdt/document.h"
#include "protocol/hex.h"
#include "protocol/secure.h"

namespace zuvo::sync {
namespace {

std::vector<std::string> heads_hex(const crdt::Document& d) {
  std::vector<std::string> out;
  for (const auto& h : d.heads()) out.push_back(hex_lower(h));
  return out;
}

struct Side {
  SecretBytes plain;
  std::optional<crdt::Document> doc;
  std::string text;
};

Result<Side, NoteMergeFailure> open_side(ByteView blob, const notes::NoteKeys& keys, const notes::NoteId& id) {
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::unexpected(NoteMergeFailure::BlobUnreadable);
  return Side{std::move(*plain), std::nullopt, {}};
}

}  // namespace

Result<NoteMergeResult, NoteMergeFailure> merge_remote_note(ByteView local, ByteView remote,
                                                            const notes::NoteKeys& keys, const notes::NoteId& id) {
  auto l = TRY(open_side(local, keys, id));
  auto r = TRY(open_side(remote, keys, id));
  for (Side* s : {&l, &r}) {
    auto doc = crdt::Document::load(s->plain.view());
    if (!doc) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
    auto text = doc->text();
    if (!text) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
    s->doc.emplace(std::move(*doc));
    s->text = std::move(*text);
  }
  auto l_mark = notes::note_deleted_at(l.text);
  auto r_mark = notes::note_deleted_at(r.text);
  if (l_mark || r_mark) {
    auto lh = heads_hex(*l.doc), rh = heads_hex(*r.doc);
    NoteMergeResult out;
    out.remote_deleted = r_mark.has_value();
    out.local_heads = lh;
    out.remote_heads = rh;
    auto rank = [](const std::optional<std::string>& mark, const std::string& text, const std::vector<std::string>& h) {
      return std::make_tuple(mark.has_value(), mark.value_or(std::string()), text, h);
    };
    if (rank(l_mark, l.text, lh) > rank(r_mark, r.text, rh)) {
      out.blob.assign(local.begin(), local.end());
      out.heads = std::move(lh);
      out.text = std::move(l.text);
      out.outcome = NoteMergeOutcome::KeptLocal;
    } else {
      out.blob.assign(remote.begin(), remote.end());
      out.heads = std::move(rh);
      out.text = std::move(r.text);
      out.outcome = NoteMergeOutcome::TookRemote;
    }
    return out;
  }
  NoteMergeResult out;
  out.local_heads = heads_hex(*l.doc);
  out.remote_heads = heads_hex(*r.doc);
  if (!l.doc->merge(*r.doc)) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
  auto text = l.doc->text();
  if (!text) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
  SecretBytes saved = SecretBytes::adopt(l.doc->save());
  auto sealed = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, id, saved.view());
  if (!sealed)
    return std::unexpected(sealed.error() == ProtocolError::Csprng ? NoteMergeFailure::RandomnessUnavailable
                                                                   : NoteMergeFailure::SealFailed);
  out.blob = std::move(*sealed);
  out.heads = heads_hex(*l.doc);
  out.text = std::move(*text);
  out.outcome = NoteMergeOutcome::Merged;
  return out;
}

Result<HeadsCheck, uint8_t> note_heads_changed(ByteView blob, const std::vector<std::string>& recorded,
                                               const notes::NoteKeys& keys, const notes::NoteId& id) {
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::unexpected(uint8_t{0});
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return std::unexpected(uint8_t{1});
  HeadsCheck out;
  out.heads = heads_hex(*doc);
  out.changed = out.heads != recorded;
  return out;
}

std::optional<std::string> note_deleted_at_heads(ByteView blob, const std::vector<std::string>& heads,
                                                 const notes::NoteKeys& keys, const notes::NoteId& id) {
  if (heads.empty()) return std::nullopt;
  std::vector<crdt::ChangeHash> hashes;
  for (const auto& h : heads) {
    auto parsed = parse_hex_32(h);
    if (!parsed) return std::nullopt;
    hashes.push_back(*parsed);
  }
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::nullopt;
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return std::nullopt;
  auto text = doc->text_at(hashes);
  if (!text) return std::nullopt;
  auto mark = notes::note_deleted_at(*text);
  secure_wipe(text->data(), text->size());
  return mark;
}

bool note_holds_heads(ByteView blob, const std::vector<std::string>& heads, const notes::NoteKeys& keys,
                      const notes::NoteId& id) {
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return false;
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return false;
  for (const auto& h : heads) {
    auto hash = parse_hex_32(h);
    if (!hash || !doc->change_bytes(*hash)) return false;
  }
  return true;
}

}  // namespace zuvo::sync
