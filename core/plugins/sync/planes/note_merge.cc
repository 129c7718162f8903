// CRDT note merge and the heads check of synced notes.
#include "core/plugins/sync/planes/note_merge.h"

#include <algorithm>
#include <map>
#include <set>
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
  SecretText text;
};

Result<Side, NoteMergeFailure> open_side(ByteView blob, const notes::NoteKeys& keys, const notes::NoteId& id) {
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::unexpected(NoteMergeFailure::BlobUnreadable);
  return Side{std::move(*plain), std::nullopt, {}};
}

// ---- frontmatter fields both sides changed
//
// The text merge splices two rewrites of one line into a value neither side
// wrote ("GammBeta" from "Beta" and "Gamma"). So after the document merge
// the frontmatter is settled field by field against the version both sides
// share: a field changed on one side keeps that side's text, a field changed
// on both keeps one side's text whole. The settlement is one more change of
// the merged document, made the same way from the same pair on every device
// (same operations, actor and time, so the same change hash).

// One field of a frontmatter block as written: its key line and the lines
// that go on with it (indented or blank lines, list items). `id` is its key,
// followed by a NUL and a count when earlier fields have the same key.
struct Field {
  std::string id;
  std::string text;
};

std::string_view bare_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::vector<Field> fields_of(std::string_view block) {
  std::vector<Field> out;
  std::map<std::string, int> seen;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    end = end == std::string_view::npos ? block.size() : end + 1;
    const std::string_view line = block.substr(at, end - at);
    at = end;
    const std::string_view bare = bare_line(line);
    const bool goes_on = notes::trim_unicode(bare).empty() || bare[0] == ' ' || bare[0] == '\t' || bare == "-" ||
                         (bare.size() >= 2 && bare[0] == '-' && (bare[1] == ' ' || bare[1] == '\t'));
    if (goes_on && !out.empty()) {
      out.back().text += line;
      continue;
    }
    const size_t colon = bare.find(':');
    std::string key(notes::trim_unicode(colon == std::string_view::npos ? bare : bare.substr(0, colon)));
    const int n = seen[key]++;
    if (n > 0) key += '\0' + std::to_string(n);
    out.push_back({std::move(key), std::string(line)});
  }
  return out;
}

std::string_view frontmatter_of(std::string_view text) {
  return notes::split_frontmatter(text).frontmatter.value_or(std::string_view());
}

// Where the merged text's frontmatter block lies: its fields from byte 4 to
// `fields_end`, and its closing "---" at `close`. A field removed on one side
// while the other rewrote it leaves the rewrite's inserted characters behind,
// before the closing line when the field was the last; that closing line
// then reads "Gamm---" and is still taken for the closing line.
struct Region {
  size_t fields_end = 0, close = 0;
  bool damaged = false;
};

std::optional<Region> region_of(std::string_view text, bool both_sides_have_one) {
  if (!text.starts_with("---\n")) return std::nullopt;
  if (auto split = notes::split_frontmatter(text); split.frontmatter) {
    const size_t end = 4 + split.frontmatter->size();
    return Region{end, end, false};
  }
  if (!both_sides_have_one) return std::nullopt;
  for (size_t at = 4; at < text.size();) {
    size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    if (text.substr(at, end - at).ends_with("---")) return Region{at, end - 3, true};
    if (last) break;
    at = end + 1;
  }
  return std::nullopt;
}

using Texts = std::map<std::string, std::string>;

Texts texts_of(std::string_view block) {
  Texts out;
  for (auto& f : fields_of(block)) out.emplace(std::move(f.id), std::move(f.text));
  return out;
}

std::optional<std::string> field_text(const Texts& t, const std::string& id) {
  auto it = t.find(id);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// The fields both sides changed, each to a text of its own.
std::set<std::string> fields_changed_on_both(const Texts& b, const Texts& l, const Texts& r) {
  std::set<std::string> out;
  for (const Texts* t : {&b, &l, &r})
    for (const auto& [id, text] : *t) {
      auto bv = field_text(b, id), lv = field_text(l, id), rv = field_text(r, id);
      if (lv != bv && rv != bv && lv != rv) out.insert(id);
    }
  return out;
}

// Field id to the latest time among the changes of one side's `history`
// that the other side lacks and that changed that field's text; only the
// fields of `ids` are looked at. The history is replayed change by change
// from the merged document `all`, which holds every change of it. Nothing
// when a change does not replay.
using FieldTimes = std::map<std::string, int64_t>;
std::optional<FieldTimes> field_times(const crdt::Document& all, const std::vector<crdt::ChangeSummary>& history,
                                      const std::set<crdt::ChangeHash>& other, const std::set<std::string>& ids) {
  auto past = crdt::Document::create(crdt::ActorId{});
  auto fields_now = [&past] {
    auto text = past.text();
    const SecretText held = text ? SecretText(std::move(*text)) : SecretText();
    return texts_of(frontmatter_of(held));
  };
  FieldTimes out;
  std::optional<Texts> before = Texts{};
  for (const auto& c : history) {
    auto chunk = all.change_bytes(c.hash);
    if (!chunk) return std::nullopt;
    const SecretBytes bytes = SecretBytes::adopt(std::move(*chunk));
    const bool own = !other.contains(c.hash);
    if (own && !before) before = fields_now();
    if (!past.apply_changes(bytes.view())) return std::nullopt;
    if (!own) {
      before.reset();
      continue;
    }
    Texts after = fields_now();
    for (const auto& id : ids)
      if (field_text(*before, id) != field_text(after, id)) out[id] = std::max(out[id], c.time);
    before = std::move(after);
  }
  return out;
}

// The merged text with its frontmatter settled, or nothing when it already
// stands settled. A field both sides changed keeps the text of the side
// whose latest change of that field is later (`*_times`), on equal times
// the greater text (a field removed ranks below any text).
std::optional<std::string> settled_text(std::string_view merged, std::string_view base_fm, const Texts& b,
                                        const Texts& l, const Texts& r, bool both_sides_have_one,
                                        const FieldTimes& l_times, const FieldTimes& r_times) {
  const auto region = region_of(merged, both_sides_have_one);
  if (!region) return std::nullopt;
  const std::string_view merged_fields = merged.substr(4, region->fields_end - 4);
  std::set<std::string> ids;
  for (const Texts* t : {&b, &l, &r})
    for (const auto& [id, text] : *t) ids.insert(id);
  auto time_of = [](const FieldTimes& t, const std::string& id) {
    auto it = t.find(id);
    return it == t.end() ? int64_t{0} : it->second;
  };
  Texts settled;
  for (const auto& id : ids) {
    auto bv = field_text(b, id), lv = field_text(l, id), rv = field_text(r, id);
    std::optional<std::string> v;
    const int64_t lt = time_of(l_times, id), rt = time_of(r_times, id);
    if (lv == rv || rv == bv) v = lv;
    else if (lv == bv) v = rv;
    else if (lt != rt) v = lt > rt ? lv : rv;
    else v = std::max(lv, rv);
    if (v) settled.emplace(id, std::move(*v));
  }
  // In the merged order; what the merge lost of a field goes at the end.
  std::string out;
  std::set<std::string> placed;
  for (const auto& f : fields_of(merged_fields)) {
    auto it = settled.find(f.id);
    if (it == settled.end() || !placed.insert(f.id).second) continue;
    out += it->second;
  }
  for (const auto& f : fields_of(base_fm))
    if (settled.contains(f.id) && placed.insert(f.id).second) out += settled.at(f.id);
  for (const auto& [id, text] : settled)
    if (placed.insert(id).second) out += text;
  if (!region->damaged && out == merged_fields) return std::nullopt;
  return std::string(merged.substr(0, 4)) + out + std::string(merged.substr(region->close));
}

// The actor of the settling change: one for each pair of heads, whichever
// side of the pair the merging device holds.
crdt::ActorId settle_actor(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string seed = "zuvo frontmatter settlement";
  for (const auto* heads : {&std::min(a, b), &std::max(a, b)}) {
    seed += '\n';
    for (const auto& h : *heads) seed += h;
  }
  const auto digest = sha256_digest(ByteView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  crdt::ActorId actor{};
  std::copy_n(digest.begin(), actor.size(), actor.begin());
  return actor;
}

// The latest time among the changes of `of` that `other` lacks.
int64_t own_latest(const std::vector<crdt::ChangeSummary>& of, const std::set<crdt::ChangeHash>& other) {
  int64_t t = 0;
  for (const auto& c : of)
    if (!other.contains(c.hash)) t = std::max(t, c.time);
  return t;
}

std::set<std::string_view> body_lines(std::string_view text) {
  std::set<std::string_view> out;
  std::string_view body = notes::note_body(text);
  while (!body.empty()) {
    const size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) out.insert(line);
  }
  return out;
}

// note_adds_no_line_since on a loaded document.
bool doc_adds_no_line_since(const crdt::Document& doc, std::vector<crdt::ChangeHash> seen) {
  std::erase_if(seen, [&](const crdt::ChangeHash& h) { return !doc.has_change(h); });
  if (seen.empty()) return false;
  auto then_text = doc.text_at(seen);
  auto now_text = doc.text();
  if (!then_text || !now_text) return false;
  const SecretText then(std::move(*then_text)), now(std::move(*now_text));
  bool adds = false;
  const auto held = body_lines(then);
  for (const auto& line : body_lines(now)) adds = adds || !held.count(line);
  return !adds;
}

// Whether the server's copy, not deleted, was kept against the deletion this
// device holds: it was made from this copy (it holds every change of it), or
// it holds a line the deletion never saw. The deletion then gives way, as a
// deletion made here gives way to such a copy when it goes out: it took
// nothing it had not seen.
bool kept_against_local_deletion(const crdt::Document& local, const crdt::Document& remote) {
  const auto heads = local.heads();
  auto held = [&](const crdt::ChangeHash& h) { return remote.has_change(h); };
  if (std::all_of(heads.begin(), heads.end(), held)) return true;
  std::vector<crdt::ChangeHash> seen;
  for (const auto& c : local.changes()) seen.push_back(c.hash);
  return !doc_adds_no_line_since(remote, std::move(seen));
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
    s->text = SecretText(std::move(*text));
  }
  auto l_mark = notes::note_deleted_at(l.text);
  auto r_mark = notes::note_deleted_at(r.text);
  if (l_mark || r_mark) {
    auto lh = heads_hex(*l.doc), rh = heads_hex(*r.doc);
    NoteMergeResult out;
    out.remote_deleted = r_mark.has_value();
    out.local_heads = lh;
    out.remote_heads = rh;
    auto rank = [](const std::optional<std::string>& mark, std::string_view text, const std::vector<std::string>& h) {
      return std::make_tuple(mark.has_value(), mark.value_or(std::string()), text, h);
    };
    const bool kept_against = l_mark && !r_mark && kept_against_local_deletion(*l.doc, *r.doc);
    if (!kept_against && rank(l_mark, l.text, lh) > rank(r_mark, r.text, rh)) {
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
  const auto l_changes = l.doc->changes(), r_changes = r.doc->changes();
  if (!l.doc->merge(*r.doc)) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
  auto merged_text = l.doc->text();
  if (!merged_text) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
  SecretText text(std::move(*merged_text));
  // Frontmatter that is the same on both sides and in the merge needs no look.
  const std::string_view merged_fm = frontmatter_of(text);
  if (merged_fm != frontmatter_of(l.text) || merged_fm != frontmatter_of(r.text)) {
    std::set<crdt::ChangeHash> in_l, in_r;
    for (const auto& c : l_changes) in_l.insert(c.hash);
    for (const auto& c : r_changes) in_r.insert(c.hash);
    std::vector<crdt::ChangeHash> shared;
    for (const auto& c : l_changes)
      if (in_r.contains(c.hash)) shared.push_back(c.hash);
    SecretText base;
    if (!shared.empty())
      if (auto t = l.doc->text_at(shared)) base = SecretText(std::move(*t));
    const int64_t l_time = own_latest(l_changes, in_r), r_time = own_latest(r_changes, in_l);
    const std::string_view base_fm = frontmatter_of(base);
    const Texts b = texts_of(base_fm), lt = texts_of(frontmatter_of(l.text)), rt = texts_of(frontmatter_of(r.text));
    // A field both changed goes by the times of the changes to it, not by
    // a side's latest change anywhere in the note: a body edit made after
    // an earlier rename does not make that rename the later one.
    FieldTimes l_times, r_times;
    if (auto both = fields_changed_on_both(b, lt, rt); !both.empty()) {
      auto l_found = field_times(*l.doc, l_changes, in_r, both), r_found = field_times(*l.doc, r_changes, in_l, both);
      for (const auto& id : both) {
        l_times[id] = l_found ? (*l_found)[id] : l_time;
        r_times[id] = r_found ? (*r_found)[id] : r_time;
      }
    }
    const bool both_sides_have_one = notes::split_frontmatter(l.text).frontmatter.has_value() &&
                                     notes::split_frontmatter(r.text).frontmatter.has_value();
    if (auto found = settled_text(text, base_fm, b, lt, rt, both_sides_have_one, l_times, r_times)) {
      const SecretText settled(std::move(*found));
      l.doc->set_actor(settle_actor(out.local_heads, out.remote_heads));
      if (!l.doc->update_text(settled)) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
      l.doc->commit(std::max(l_time, r_time));
      auto again = l.doc->text();
      if (!again) return std::unexpected(NoteMergeFailure::DocumentUnreadable);
      text = SecretText(std::move(*again));
    }
  }
  SecretBytes saved = SecretBytes::adopt(l.doc->save());
  auto sealed = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, id, saved.view());
  if (!sealed)
    return std::unexpected(sealed.error() == ProtocolError::Csprng ? NoteMergeFailure::RandomnessUnavailable
                                                                   : NoteMergeFailure::SealFailed);
  out.blob = std::move(*sealed);
  out.heads = heads_hex(*l.doc);
  out.text = std::move(text);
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
  auto found = doc->text_at(hashes);
  if (!found) return std::nullopt;
  const SecretText text(std::move(*found));
  return notes::note_deleted_at(text);
}

bool note_holds_heads(ByteView blob, const std::vector<std::string>& heads, const notes::NoteKeys& keys,
                      const notes::NoteId& id) {
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return false;
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return false;
  for (const auto& h : heads) {
    auto hash = parse_hex_32(h);
    if (!hash || !doc->has_change(*hash)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> note_change_hashes(ByteView blob, const notes::NoteKeys& keys,
                                                           const notes::NoteId& id) {
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::nullopt;
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& change : doc->changes()) out.push_back(hex_lower(change.hash));
  std::sort(out.begin(), out.end());
  return out;
}

bool note_adds_no_line_since(ByteView blob, const std::vector<std::string>& seen, const notes::NoteKeys& keys,
                             const notes::NoteId& id) {
  std::vector<crdt::ChangeHash> hashes;
  for (const auto& h : seen) {
    auto parsed = parse_hex_32(h);
    if (!parsed) return false;
    hashes.push_back(*parsed);
  }
  auto plain = notes::decode_crdt_note_blob(blob, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return false;
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return false;
  return doc_adds_no_line_since(*doc, std::move(hashes));
}

}  // namespace zuvo::sync
