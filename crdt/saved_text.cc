// Reads the text of a saved document from the op columns of its document
// chunk. The rows come in the order Document::load builds its objects from:
// each sequence element's insert row followed by the rows that set it.
#include "crdt/saved_text.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "crdt/change.h"
#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

struct OpIdHash {
  size_t operator()(const OpId& o) const { return std::hash<uint64_t>()(o.ctr * 0x9e3779b97f4a7c15ull ^ o.actor); }
};

// The actor table of a document chunk is sorted, so actor indices compare
// as the actors do.
bool later(const OpId& a, const OpId& b) { return a.ctr != b.ctr ? a.ctr > b.ctr : a.actor > b.actor; }

bool is_make(uint64_t action) { return action == kMakeMap || action == kMakeList || action == kMakeText; }

void append_value(std::string& out, uint64_t action, const Value& v) {
  if (v.type == kString && !is_make(action))
    out += v.raw;
  else
    out += "\xef\xbf\xbc";
}

// A sequence object's visible text, one element at a time.
struct Sequence {
  bool is_seq = false;
  std::string text;
  bool open = false;
  OpId elem;
  bool elem_live = false;
  uint64_t elem_action = kSet;
  Value elem_value;
  bool set = false;  // a live update that is not an increment
  OpId set_id;
  uint64_t set_action = kSet;
  Value set_value;

  void close() {
    if (!open) return;
    if (set)
      append_value(text, set_action, set_value);
    else if (elem_live)
      append_value(text, elem_action, elem_value);
    open = false;
  }
  void insert(const OpId& id, bool live, uint64_t action, Value&& value) {
    close();
    open = true;
    elem = id;
    elem_live = live;
    elem_action = action;
    elem_value = std::move(value);
    set = false;
  }
  void update(const OpId& id, bool live, uint64_t action, Value&& value) {
    if (!live || action == kInc || (set && !later(id, set_id))) return;
    set = true;
    set_id = id;
    set_action = action;
    set_value = std::move(value);
  }
};

Result<std::string, CrdtError> loaded_text(ByteView data) {
  Document doc = TRY(Document::load(data));
  return doc.text();
}

}  // namespace

Result<std::string, CrdtError> saved_document_text(ByteView data) {
  if (data.empty()) return std::unexpected(CrdtError::Truncated);
  Reader outer(data);
  auto first = read_chunk(outer);
  if (!first || first->type != kDocumentChunk || !outer.done()) return loaded_text(data);

  Reader r(first->contents);
  const uint64_t nactors = TRY(r.uleb());
  if (nactors > r.remaining()) return std::unexpected(CrdtError::Truncated);
  ByteView prev_actor;
  for (uint64_t i = 0; i < nactors; ++i) {
    ByteView a = TRY(r.prefixed());
    if (a.size() > kMaxActorLength) return std::unexpected(CrdtError::TooLarge);
    if (i > 0 && !std::lexicographical_compare(prev_actor.begin(), prev_actor.end(), a.begin(), a.end()))
      return std::unexpected(CrdtError::BadChunk);
    prev_actor = a;
  }
  const uint64_t nheads = TRY(r.uleb());
  if (nheads > r.remaining() / 32) return std::unexpected(CrdtError::Truncated);
  TRY_VOID(r.bytes(static_cast<size_t>(nheads) * 32));
  Columns ccols = TRY(Columns::read_meta(r));
  Columns ocols = TRY(Columns::read_meta(r));
  size_t budget = kMaxInflated;
  TRY_VOID(ccols.read_data(r, true, budget));
  TRY_VOID(ocols.read_data(r, true, budget));
  const size_t max_rows =
      std::min<size_t>(size_t(1) << 26, 65536 + 1024 * first->contents.size() + 64 * (kMaxInflated - budget));
  auto actor_of = [&](std::optional<uint64_t> a) -> Result<uint32_t, CrdtError> {
    if (!a || *a >= nactors) return std::unexpected(CrdtError::BadColumn);
    return static_cast<uint32_t>(*a);
  };

  UintDecoder obj_actor(ocols.get(col::kObjActor)), obj_ctr(ocols.get(col::kObjCtr)),
      key_actor(ocols.get(col::kKeyActor)), id_actor(ocols.get(col::kIdActor)), action(ocols.get(col::kAction)),
      val_meta(ocols.get(col::kValMeta)), succ_group(ocols.get(col::kSuccGroup)),
      succ_actor(ocols.get(col::kSuccActor));
  DeltaDecoder key_ctr(ocols.get(col::kKeyCtr)), id_ctr(ocols.get(col::kIdCtr)), succ_ctr(ocols.get(col::kSuccCtr));
  StringDecoder key_str(ocols.get(col::kKeyStr));
  BoolDecoder insert_col(ocols.get(col::kInsert));
  Reader val(ocols.get(col::kVal));

  // Every object made so far; the root map is OpId{}.
  std::unordered_map<OpId, Sequence, OpIdHash> objects;
  objects.emplace(OpId{}, Sequence{});
  bool have_text_op = false;
  OpId text_op;
  uint64_t text_action = kSet;
  Sequence* last = nullptr;
  OpId last_id;
  size_t rows = 0;
  while (!action.done()) {
    if (++rows > max_rows) return std::unexpected(CrdtError::TooLarge);
    OpId obj;
    auto oa = TRY(next_or_null(obj_actor));
    auto oc = TRY(next_or_null(obj_ctr));
    if (oa.has_value() != oc.has_value() || (oc && *oc == 0)) return std::unexpected(CrdtError::BadColumn);
    if (oc) obj = {*oc, TRY(actor_of(oa))};
    std::optional<std::string> key;
    OpId elem;
    auto ka = TRY(next_or_null(key_actor));
    auto kc = TRY(next_or_null(key_ctr));
    auto ks = TRY(next_or_null(key_str));
    if (ks)
      key = std::move(*ks);
    else if (kc) {
      if (*kc != 0) elem = {*kc, TRY(actor_of(ka))};
    } else
      return std::unexpected(CrdtError::BadColumn);
    auto ia = TRY(next_or_null(id_actor));
    auto ic = TRY(next_or_null(id_ctr));
    if (!ic || *ic == 0) return std::unexpected(CrdtError::BadColumn);
    const OpId id{*ic, TRY(actor_of(ia))};
    const bool ins = insert_col.done() ? false : TRY(insert_col.next());
    auto act = TRY(action.next());
    if (!act || *act == kDel) return std::unexpected(CrdtError::BadColumn);
    Value value = TRY(decode_value(val_meta, val));
    const uint64_t ns = TRY(next_or_null(succ_group)).value_or(0);
    if (ns > max_rows) return std::unexpected(CrdtError::TooLarge);
    for (uint64_t i = 0; i < ns; ++i) {
      auto sa = TRY(succ_actor.next());
      auto sc = TRY(succ_ctr.next());
      if (!sc || *sc == 0) return std::unexpected(CrdtError::BadColumn);
      TRY_VOID(actor_of(sa));
    }
    const bool live = ns == 0;

    if (!last || !(last_id == obj)) {
      auto it = objects.find(obj);
      if (it == objects.end()) return std::unexpected(CrdtError::BadChunk);
      last = &it->second;
      last_id = obj;
    }
    if (!last->is_seq) {
      if (!key || ins) return std::unexpected(CrdtError::BadChunk);
      if (obj.ctr == 0 && *key == "text" && live && (!have_text_op || later(id, text_op))) {
        have_text_op = true;
        text_op = id;
        text_action = *act;
      }
    } else {
      if (key) return std::unexpected(CrdtError::BadChunk);
      if (ins) {
        last->insert(id, live, *act, std::move(value));
      } else {
        if (!last->open || !(last->elem == elem)) return std::unexpected(CrdtError::BadChunk);
        last->update(id, live, *act, std::move(value));
      }
    }
    if (is_make(*act)) {
      Sequence made;
      made.is_seq = *act != kMakeMap;
      if (!objects.emplace(id, std::move(made)).second) return std::unexpected(CrdtError::BadChunk);
    }
  }
  if (!obj_actor.done() || !obj_ctr.done() || !key_actor.done() || !key_ctr.done() || !key_str.done() ||
      !id_actor.done() || !id_ctr.done() || !insert_col.done() || !val_meta.done() || !val.done() ||
      !succ_group.done() || !succ_actor.done() || !succ_ctr.done())
    return std::unexpected(CrdtError::BadColumn);
  if (!have_text_op || text_action != kMakeText) return std::unexpected(CrdtError::NoTextObject);
  Sequence& text = objects.at(text_op);
  text.close();
  return std::move(text.text);
}

}  // namespace zuvo::crdt
