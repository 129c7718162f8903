// The CRDT document: load, merge, edit and save in the binary format.
#include "crdt/document.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "crdt/text_diff.h"

namespace zuvo::crdt {

// Holds the document as objects, whose sequences are split into blocks, together with the history
// of changes that made them. Local edits alter the objects at once and queue ops in `pending`;
// commit encodes those into a change and records it. Remote changes are read, parsed and applied
// op by op, and a change that fails is rolled back. save stores ops with their successors instead
// of change chunks, and load_document_chunk rebuilds each chunk and hash from them. Pending edits
// must be committed before merge or apply_changes, which refuse to run otherwise.
std::string hash_hex(const ChangeHash& h) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : h) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Gives framing plus contents, or 0 when the bytes do not begin with a whole document chunk. The
// checksum is skipped, not verified. With 300 bytes of contents the framing is 4 + 4 + 1 + 2, so
// the result is 311.
size_t leading_document_chunk_size(ByteView saved) {
  Reader r(saved);
  auto magic = r.bytes(4);
  if (!magic || !std::equal(magic->begin(), magic->end(), kChunkMagic.begin())) return 0;
  if (!r.bytes(4)) return 0;  // checksum
  auto type = r.byte();
  if (!type || *type != kDocumentChunk) return 0;
  auto len = r.uleb();
  if (!len || *len > r.remaining()) return 0;
  return r.pos() + static_cast<size_t>(*len);
}

// All or nothing: a foreign or cut-off chunk anywhere gives an empty list, the same answer as for
// empty input. Otherwise the lengths add up to the input's size. Types and checksums are not
// judged.
std::vector<size_t> chunk_lengths(ByteView chunks) {
  std::vector<size_t> out;
  Reader r(chunks);
  while (!r.done()) {
    const size_t at = r.pos();
    auto magic = r.bytes(4);
    if (!magic || !std::equal(magic->begin(), magic->end(), kChunkMagic.begin())) return {};
    if (!r.bytes(4) || !r.byte()) return {};  // checksum, type
    auto len = r.uleb();
    if (!len || *len > r.remaining() || !r.bytes(static_cast<size_t>(*len))) return {};
    out.push_back(r.pos() - at);
  }
  return out;
}

namespace {

// Counters run consecutively and actor indices are small, so the multiplication spreads the
// counters before the actor is mixed in.
struct OpIdHash {
  size_t operator()(const OpId& o) const {
    return std::hash<uint64_t>()(o.ctr * 0x9e3779b97f4a7c15ull ^ o.actor);
  }
};
// The leading bytes of a SHA-256 are spread evenly already. They are copied out because the array
// need not be aligned for a size_t.
struct ChangeHashHash {
  size_t operator()(const ChangeHash& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// An op as the objects keep it. `succ` lists the ops that replaced or deleted it, ordered by
// Impl::less; it mirrors the `pred` lists of those ops. Deletes are not stored themselves and
// survive only as ids in `succ`.
struct StoredOp {
  OpId id;
  uint64_t action = kSet;
  Value value;
  std::vector<OpId> succ;
  bool live() const { return succ.empty(); }
};

// One sequence element: the op that inserted it and later ops that set it.
struct Elem {
  // Its id is the element's identity. A deleted element stays in place, since later ops may still
  // name it as their reference.
  StoredOp op;
  OpId ref;  // the element it was inserted after (ctr 0: head)
  // In ascending id order, which winner relies on.
  WipedVector<StoredOp> updates;
  // An increment is no value of its own, so a live one does not make the element visible.
  bool visible() const {
    if (op.live()) return true;
    for (const StoredOp& u : updates)
      if (u.live() && u.action != kInc) return true;
    return false;
  }
  // The live update with the highest id wins, then the inserting op. Null exactly when visible()
  // is false, so the two must be changed together.
  const StoredOp* winner() const {
    for (auto it = updates.rbegin(); it != updates.rend(); ++it)
      if (it->live() && it->action != kInc) return &*it;
    return op.live() ? &op : nullptr;
  }
};

// A block is split once it exceeds twice this size, so it holds up to 1024 elements.
constexpr size_t kBlockMax = 512;

// The elements hold the text inline, one code point a value: every
// container of them wipes its storage.
struct Block {
  WipedVector<Elem> elems;
  // Cached count of visible elements; it must move together with Object::visible, or positions in
  // the text go wrong.
  size_t visible = 0;
};

// Block number and offset inside the block. Inserting, erasing or splitting can make it stale. As
// an insert position, `i` may equal the block's size.
struct Pos {
  size_t b = 0, i = 0;
};

enum class Kind { Map, List, Text };

// Maps use `map`; lists and texts use the fields below it.
struct Object {
  Kind kind = Kind::Map;
  // The ops under a key are in ascending id order; several can be live after concurrent writes.
  std::map<std::string, WipedVector<StoredOp>> map;
  std::vector<std::unique_ptr<Block>> blocks;
  size_t visible = 0;
  // Counts deleted elements too, unlike `visible`.
  size_t count = 0;
  bool indexed = false;
  // Points at blocks rather than block numbers: the pointers stay good when other blocks are
  // inserted or removed. Valid only once `indexed` is set.
  std::unordered_map<OpId, Block*, OpIdHash> index;
};

// `deps` are indices into Impl::changes. `chunk` is the whole uncompressed chunk, from which the
// change can be replayed or handed on.
struct ChangeRec {
  ChangeHash hash{};
  uint32_t actor = 0;
  uint64_t seq = 0, start_op = 0, max_op = 0;
  int64_t time = 0;
  std::optional<std::string> message;
  std::vector<uint32_t> deps;
  Bytes extra;
  WipedBytes chunk;
};

// Code points of note text, wiped when they go.
struct WipedCodePoints {
  // Declare it after the string, so that it wipes before the string frees its buffer. The string
  // must not grow meanwhile: a buffer it left behind would not be wiped.
  std::u32string& points;
  ~WipedCodePoints() { secure_wipe(points.data(), points.capacity() * sizeof(char32_t)); }
};

// Other actions fall through to Map, so callers check is_make first or pass a make action.
Kind kind_of(uint64_t action) {
  return action == kMakeText ? Kind::Text : action == kMakeList ? Kind::List : Kind::Map;
}
bool is_make(uint64_t action) {
  return action == kMakeMap || action == kMakeList || action == kMakeText;
}

}  // namespace

// Changes are only appended, so their indices stay valid, and a dependency sits before the changes
// that need it. Ops carry indices into `actors`, while ordering goes through `rank`, because index
// order differs from one replica to another.
struct Document::Impl {
  std::vector<Bytes> actors;
  std::vector<uint32_t> rank;  // position of each actor in byte order
  std::map<Bytes, uint32_t> actor_index;  // each actor's place in `actors`
  uint32_t local_actor = 0;
  std::unordered_map<OpId, std::unique_ptr<Object>, OpIdHash> objects;
  std::vector<ChangeRec> changes;
  std::unordered_map<ChangeHash, uint32_t, ChangeHashHash> by_hash;
  std::vector<std::vector<uint32_t>> actor_changes;  // change indices by seq
  // Changes that no recorded change depends on.
  std::vector<uint32_t> heads;
  // Highest op counter in use, pending ops included.
  uint64_t max_op = 0;
  ChangeOps pending;
  // Counter of the first pending op; meaningful only while `pending` holds something.
  uint64_t pending_start = 0;
  // Set by commit alone, so it stays empty in a document that was only loaded or merged into.
  std::optional<uint32_t> last_local;

  // The root map exists from the start under the zero id, which is why object(OpId{}) is
  // dereferenced without a check.
  Impl() {
    auto root = std::make_unique<Object>();
    objects.emplace(OpId{}, std::move(root));
  }

  // --- actors and ordering ---
  uint32_t intern_actor(const Bytes& a) {
    // One search serves both outcomes: it finds the actor, or else the neighbour whose rank the
    // new one takes. With "a" and "c" ranked 0 and 1, adding "b" gives it rank 1 and moves "c" to
    // 2, without a full sort.
    auto next = actor_index.lower_bound(a);
    if (next != actor_index.end() && next->first == a) return next->second;
    // The new actor's place in byte order is that of the first actor after
    // it; those after it move up one.
    const uint32_t place = next == actor_index.end() ? static_cast<uint32_t>(actors.size()) : rank[next->second];
    for (uint32_t& r : rank)
      if (r >= place) ++r;
    const auto id = static_cast<uint32_t>(actors.size());
    rank.push_back(place);
    actors.push_back(a);
    actor_index.emplace_hint(next, a, id);
    // Parallel to `actors`; both grow and shrink together.
    actor_changes.emplace_back();
    return id;
  }
  // Drops the actors that a refused change brought in. Nothing may refer to them any more, so its
  // ops are undone first.
  void truncate_actors(size_t n) {
    actors.resize(n);
    actor_changes.resize(n);
    rerank();
  }
  // Rebuilds ranks and lookup from `actors` alone, for when the table was replaced or cut short.
  void rerank() {
    std::vector<uint32_t> order(actors.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return actors[x] < actors[y]; });
    rank.assign(actors.size(), 0);
    for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    actor_index.clear();
    for (uint32_t i = 0; i < actors.size(); ++i) actor_index.emplace(actors[i], i);
  }
  // The order shared by all replicas: the counter first, then the actor's bytes by way of `rank`.
  // Counter 0 has no author, so two such ids count as equal.
  bool less(const OpId& a, const OpId& b) const {
    if (a.ctr != b.ctr) return a.ctr < b.ctr;
    if (a.ctr == 0) return false;
    return rank[a.actor] < rank[b.actor];
  }
  // Kept sorted because save writes the successors in the order they stand here.
  void add_succ(StoredOp& op, const OpId& id) {
    auto it = std::upper_bound(op.succ.begin(), op.succ.end(), id,
                               [&](const OpId& x, const OpId& y) { return less(x, y); });
    op.succ.insert(it, id);
  }
  // An id that is not there is no error: undoing an element op tries this on every op of the
  // element.
  static void remove_succ(StoredOp& op, const OpId& id) {
    auto it = std::find(op.succ.begin(), op.succ.end(), id);
    if (it != op.succ.end()) op.succ.erase(it);
  }

  // Null for an unknown id. The pointer survives additions to the map, which owns the objects
  // through unique_ptr.
  Object* object(const OpId& id) {
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second.get();
  }
  const Object* object(const OpId& id) const {
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second.get();
  }

  // Looks from the highest id down, and the first live op decides. If that is something other than
  // a text, the answer is none, even when an older text is live as well.
  std::optional<OpId> text_id() const {
    const Object* root = object(OpId{});
    auto it = root->map.find("text");
    if (it == root->map.end()) return std::nullopt;
    for (auto op = it->second.rbegin(); op != it->second.rend(); ++op) {
      if (!op->live()) continue;
      if (op->action == kMakeText) return op->id;
      return std::nullopt;
    }
    return std::nullopt;
  }

  // --- sequence storage ---
  static Elem& at(Object& o, Pos p) { return o.blocks[p.b]->elems[p.i]; }
  static bool valid(const Object& o, Pos p) {
    return p.b < o.blocks.size() && p.i < o.blocks[p.b]->elems.size();
  }
  // Past the last element it stays in the last block with `i` at the block's size, which valid()
  // rejects. With blocks of 3 and 2 elements, {0,2} goes to {1,0} and {1,1} to {1,2}.
  static Pos next(const Object& o, Pos p) {
    if (++p.i >= o.blocks[p.b]->elems.size() && p.b + 1 < o.blocks.size()) {
      ++p.b;
      p.i = 0;
    }
    return p;
  }
  // Built at the first lookup, so a document that is only loaded and read does without it. From
  // then on the insert and erase methods maintain it.
  void ensure_index(Object& o) {
    if (o.indexed) return;
    o.index.reserve(o.count);
    for (auto& blk : o.blocks)
      for (Elem& e : blk->elems) o.index[e.op.id] = blk.get();
    o.indexed = true;
  }
  // The index yields the block; its number and the offset are then searched for. That is cheap
  // enough, as a block has at most 1024 elements and the first loop compares only pointers.
  std::optional<Pos> find(Object& o, const OpId& id) {
    ensure_index(o);
    auto it = o.index.find(id);
    if (it == o.index.end()) return std::nullopt;
    for (size_t b = 0; b < o.blocks.size(); ++b) {
      if (o.blocks[b].get() != it->second) continue;
      auto& el = o.blocks[b]->elems;
      for (size_t i = 0; i < el.size(); ++i)
        if (el[i].op.id == id) return Pos{b, i};
    }
    return std::nullopt;
  }
  // Inserts before position p (p.i may be one past the block's end).
  Pos insert_elem(Object& o, Pos p, Elem e) {
    if (o.blocks.empty()) {
      o.blocks.push_back(std::make_unique<Block>());
      p = {0, 0};
    }
    // A block number past the end means append, which is also what visible_pos returns when it
    // finds nothing.
    if (p.b >= o.blocks.size()) p = {o.blocks.size() - 1, o.blocks.back()->elems.size()};
    Block* blk = o.blocks[p.b].get();
    // Read before `e` is moved into the block.
    bool vis = e.visible();
    OpId id = e.op.id;
    blk->elems.insert(blk->elems.begin() + static_cast<long>(p.i), std::move(e));
    if (vis) {
      ++blk->visible;
      ++o.visible;
    }
    ++o.count;
    if (o.indexed) o.index[id] = blk;
    // At 1025 elements the left block keeps 512 and the new one gets 513. A position at offset 600
    // then becomes offset 88 in the new block.
    if (blk->elems.size() > 2 * kBlockMax) {
      auto nb = std::make_unique<Block>();
      size_t half = blk->elems.size() / 2;
      nb->elems.assign(std::make_move_iterator(blk->elems.begin() + static_cast<long>(half)),
                       std::make_move_iterator(blk->elems.end()));
      blk->elems.resize(half);
      for (const Elem& x : nb->elems) {
        if (x.visible()) ++nb->visible;
        if (o.indexed) o.index[x.op.id] = nb.get();
      }
      // The left block still holds the count for both halves here, so what moved is taken off.
      blk->visible -= nb->visible;
      o.blocks.insert(o.blocks.begin() + static_cast<long>(p.b) + 1, std::move(nb));
      if (p.i >= half) p = {p.b + 1, p.i - half};
    }
    return p;
  }
  // Inserts a run of elements before position p, splitting the block into
  // fragments of at most kBlockMax elements when it grows too large.
  void insert_elems(Object& o, Pos p, WipedVector<Elem>&& run) {
    if (run.empty()) return;
    if (o.blocks.empty()) {
      o.blocks.push_back(std::make_unique<Block>());
      p = {0, 0};
    }
    if (p.b >= o.blocks.size()) p = {o.blocks.size() - 1, o.blocks.back()->elems.size()};
    Block* blk = o.blocks[p.b].get();
    size_t vis = 0;
    for (const Elem& e : run) {
      if (e.visible()) ++vis;
      // Entered while the run still has its ids. If the block is split below, the entries are
      // pointed at the fragments.
      if (o.indexed) o.index[e.op.id] = blk;
    }
    blk->visible += vis;
    o.visible += vis;
    o.count += run.size();
    blk->elems.insert(blk->elems.begin() + static_cast<long>(p.i),
                      std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    if (blk->elems.size() <= 2 * kBlockMax) return;
    // The elements go through one list and are cut up evenly, since a long run would leave halves
    // that are still too large. 1300 elements become blocks of 512, 512 and 276.
    WipedVector<Elem> all = std::move(blk->elems);
    std::vector<std::unique_ptr<Block>> fragments;
    for (size_t i = 0; i < all.size(); i += kBlockMax) {
      auto nb = std::make_unique<Block>();
      size_t end = std::min(all.size(), i + kBlockMax);
      nb->elems.assign(std::make_move_iterator(all.begin() + static_cast<long>(i)),
                       std::make_move_iterator(all.begin() + static_cast<long>(end)));
      for (const Elem& x : nb->elems) {
        if (x.visible()) ++nb->visible;
        if (o.indexed) o.index[x.op.id] = nb.get();
      }
      fragments.push_back(std::move(nb));
    }
    // Frees the old block, so this comes after the index entries of all its elements have been
    // redirected.
    o.blocks.erase(o.blocks.begin() + static_cast<long>(p.b));
    o.blocks.insert(o.blocks.begin() + static_cast<long>(p.b), std::make_move_iterator(fragments.begin()),
                    std::make_move_iterator(fragments.end()));
  }
  // Removes the element altogether instead of marking it deleted; only the undo of an insert does
  // this.
  void erase_elem(Object& o, Pos p) {
    Block* blk = o.blocks[p.b].get();
    Elem& e = blk->elems[p.i];
    if (e.visible()) {
      --blk->visible;
      --o.visible;
    }
    // Has to precede the erase below, after which `e` no longer refers to this element.
    if (o.indexed) o.index.erase(e.op.id);
    blk->elems.erase(blk->elems.begin() + static_cast<long>(p.i));
    --o.count;
    // The last block is kept even when empty. Other empty blocks go, as next() steps to the start
    // of the following block without looking for an element there.
    if (blk->elems.empty() && o.blocks.size() > 1)
      o.blocks.erase(o.blocks.begin() + static_cast<long>(p.b));
  }
  // Runs f on an element and keeps the visible counts right.
  template <typename F>
  auto modify(Object& o, Pos p, F&& f) {
    // `f` must return a value, hence the `return 0` in some callers, and must not insert or erase
    // elements, because references into the block are held across the call.
    Block* blk = o.blocks[p.b].get();
    Elem& e = blk->elems[p.i];
    bool was = e.visible();
    auto r = f(e);
    bool now = e.visible();
    // Only a change of state counts: deleting an element that has another live value leaves the
    // totals alone.
    if (was != now) {
      if (now) {
        ++blk->visible;
        ++o.visible;
      } else {
        --blk->visible;
        --o.visible;
      }
    }
    return r;
  }
  // Position of the n-th visible element (n < visible).
  static Pos visible_pos(const Object& o, size_t n) {
    // Skips whole blocks by their cached count. With 3, 0 and 4 visible elements, n = 5 drops to 2
    // and lands on the third visible element of the last block.
    for (size_t b = 0; b < o.blocks.size(); ++b) {
      const Block& blk = *o.blocks[b];
      if (n >= blk.visible) {
        n -= blk.visible;
        continue;
      }
      for (size_t i = 0; i < blk.elems.size(); ++i) {
        if (!blk.elems[i].visible()) continue;
        if (n == 0) return {b, i};
        --n;
      }
    }
    return {o.blocks.size(), 0};
  }

  // U+FFFC in UTF-8, the same code point units_of uses, so the text and the diff units agree on
  // non-string elements.
  static constexpr std::string_view kReplacement = "\xef\xbf\xbc";
  // The view points into the element, so it is good only until that element changes or moves. A
  // deleted element gives an empty view.
  static std::string_view value_text(const Elem& e) {
    const StoredOp* w = e.winner();
    if (!w) return {};
    if (w->value.type == kString && !is_make(w->action)) return w->value.raw;
    return kReplacement;
  }
  static void append_value(std::string& out, const Elem& e) { out += value_text(e); }
  // Sized first: growing would leave copies of the text in freed blocks.
  std::string text_of(const Object& o) const {
    size_t n = 0;
    for (const auto& blk : o.blocks)
      for (const Elem& e : blk->elems)
        if (e.visible()) n += value_text(e).size();
    std::string s;
    s.reserve(n);
    for (const auto& blk : o.blocks)
      for (const Elem& e : blk->elems)
        if (e.visible()) append_value(s, e);
    return s;
  }

  // --- local edits ---
  OpId next_id() {
    // The counter is used up at once, so each id needs its op in `pending` before the next is
    // drawn: the encoder derives ids from position. With max_op 7 the first pending op gets 8, and
    // pending_start is 8.
    if (pending.empty()) pending_start = max_op + 1;
    return OpId{++max_op, local_actor};
  }

  // Replaces an object that already has this id, so callers with foreign ids check for one first.
  void create_object(const OpId& id, uint64_t action) {
    auto o = std::make_unique<Object>();
    o->kind = kind_of(action);
    objects[id] = std::move(o);
  }

  // Gives the actor's bytes instead of its index, which means something only inside this document.
  // The root has counter 0 and no actor.
  ObjectId object_id(const OpId& id) const {
    ObjectId r;
    r.counter = id.ctr;
    if (id.ctr) r.actor = actors[id.actor];
    return r;
  }

  // Replaces whatever is live under "text". An earlier text object remains stored, but text_id no
  // longer leads to it.
  OpId put_text() {
    Object& root = *object(OpId{});
    OpId id = next_id();
    auto& ops = root.map["text"];
    ChangeOp co;
    co.key = "text";
    co.id = id;
    co.action = kMakeText;
    for (StoredOp& op : ops)
      if (op.live()) {
        // Both directions are recorded: pred goes into the change, succ into the stored op. Save
        // and load depend on the two matching.
        co.pred.push_back(op.id);
        add_succ(op, id);
      }
    // The new id is higher than all present ones, so appending keeps the ascending order.
    ops.push_back(StoredOp{id, kMakeText, {}, {}});
    create_object(id, kMakeText);
    pending.push_back(std::move(co));
    return id;
  }

  // Inserts first, then deletes the `del` visible elements that follow them,
  // the op order the reference implementation uses for a splice.
  Result<void, CrdtError> splice(const OpId& obj_id, size_t pos, size_t del, std::u32string_view ins) {
    // Positions count visible elements, not bytes. The objects change at once, while the change
    // itself is made only by commit.
    Object& o = *object(obj_id);
    // Checked before anything is altered, and by subtraction because pos + del could overflow.
    // With 5 visible elements, pos 4 and del 2 fail, as 2 > 1.
    if (pos > o.visible || del > o.visible - pos) return std::unexpected(CrdtError::BadRange);
    Pos p;
    OpId ref;
    if (pos == 0) {
      p = {0, 0};
    } else {
      // Anchors on the visible element before the position, so new text lands ahead of any deleted
      // elements that follow it. At position 0 `ref` stays zero, the head.
      Pos r = visible_pos(o, pos - 1);
      ref = at(o, r).op.id;
      p = {r.b, r.i + 1};
    }
    WipedVector<Elem> run;
    run.reserve(ins.size());
    // One op a code point: a large paste would otherwise move every op made
    // so far each time the list grows.
    pending.reserve(pending.size() + ins.size() + del);
    for (char32_t c : ins) {
      // Each character refers to the one before it: "ab" typed after X gives a after X and b after
      // a, which keeps the run together in a merge. The ids are higher than all known ones, so the
      // skipping that apply_op does is not needed here.
      OpId id = next_id();
      Elem e;
      e.op.id = id;
      e.op.action = kSet;
      e.op.value.type = kString;
      append_utf8(e.op.value.raw, c);
      e.ref = ref;
      ChangeOp co;
      co.obj = obj_id;
      co.elem = ref;
      co.id = id;
      co.insert = true;
      co.action = kSet;
      co.value = e.op.value;
      pending.push_back(std::move(co));
      run.push_back(std::move(e));
      ref = id;
    }
    insert_elems(o, p, std::move(run));
    if (del == 0) return {};
    // Looked up again because the insert moved elements and may have split the block. After 3
    // characters inserted at position 2, the first element to delete is visible element 5.
    p = visible_pos(o, pos + ins.size());
    for (size_t n = 0; n < del; p = next(o, p)) {
      // Skips elements that were deleted before; only real deletions advance `n`. The range check
      // at the top guarantees there are enough.
      if (!at(o, p).visible()) continue;
      OpId id = next_id();
      ChangeOp co;
      co.obj = obj_id;
      co.id = id;
      co.action = kDel;
      // All live ops of the element become preds, concurrent values included; one left out would
      // keep the element visible.
      modify(o, p, [&](Elem& e) {
        co.elem = e.op.id;
        if (e.op.live()) {
          co.pred.push_back(e.op.id);
          add_succ(e.op, id);
        }
        for (StoredOp& u : e.updates)
          if (u.live()) {
            co.pred.push_back(u.id);
            add_succ(u, id);
          }
        return 0;
      });
      pending.push_back(std::move(co));
      ++n;
    }
    return {};
  }

  // One unit per visible element: its code point, or U+FFFC for an element
  // that is not a single code point.
  std::u32string units_of(const Object& o) const {
    // Since there is one unit per visible element, an index into the result is also a position for
    // splice.
    std::u32string u;
    u.reserve(o.visible);
    for (const auto& blk : o.blocks)
      for (const Elem& e : blk->elems) {
        if (!e.visible()) continue;
        const StoredOp* w = e.winner();
        char32_t c = 0xfffc;
        if (w && w->value.type == kString && !is_make(w->action)) {
          const std::string& r = w->value.raw;
          const auto b0 = static_cast<unsigned char>(r.empty() ? 0 : r[0]);
          if (r.size() == 1 && b0 < 0x80) {
            // Shortcut for plain ASCII, which needs no decoding.
            c = b0;
          } else if (!r.empty() && r.size() <= 4) {
            // A code point takes at most four bytes in UTF-8, so longer values are not tried. A
            // value that fails to decode keeps the placeholder.
            auto cps = utf8_to_code_points(r);
            if (cps && cps->size() == 1) c = (*cps)[0];
          }
        }
        u.push_back(c);
      }
    return u;
  }

  // --- changes ---
  std::vector<ChangeHash> head_hashes() const {
    // Sorted, so that two replicas with the same history give the same list whatever order the
    // changes arrived in.
    std::vector<ChangeHash> h;
    for (uint32_t i : heads) h.push_back(changes[i].hash);
    std::sort(h.begin(), h.end());
    return h;
  }
  // Enters a change whose ops are already in the objects and whose dependencies are recorded.
  // Those dependencies stop being heads, and the new change becomes one.
  void record(ChangeRec rec) {
    uint32_t idx = static_cast<uint32_t>(changes.size());
    for (uint32_t d : rec.deps) {
      auto it = std::find(heads.begin(), heads.end(), d);
      if (it != heads.end()) heads.erase(it);
    }
    heads.push_back(idx);
    by_hash[rec.hash] = idx;
    actor_changes[rec.actor].push_back(idx);
    if (rec.max_op > max_op) max_op = rec.max_op;
    // Comes last, because this moves the record away and the lines above still read it.
    changes.push_back(std::move(rec));
  }

  std::optional<ChangeHash> commit(int64_t time) {
    if (pending.empty()) return std::nullopt;
    ChangeHeader h;
    // Hashes go into the chunk and, further down, indices into the record. Both come from `heads`
    // and must be read before record() changes it.
    h.deps = head_hashes();
    // Sequence numbers start at 1: after three changes by this actor the next is 4.
    h.seq = actor_changes[local_actor].size() + 1;
    h.start_op = pending_start;
    h.time = time;
    ChangeRec rec;
    rec.actor = local_actor;
    rec.seq = h.seq;
    rec.start_op = h.start_op;
    // Three ops from counter 8 on end at 10.
    rec.max_op = h.start_op + pending.size() - 1;
    rec.time = time;
    rec.deps = heads;
    std::sort(rec.deps.begin(), rec.deps.end());
    const WipedBytes contents = encode_change_contents(h, pending, actors, local_actor);
    rec.chunk = frame_chunk<WipedBytes>(kChangeChunk, contents, &rec.hash);
    pending.clear();
    ChangeHash hash = rec.hash;
    // The index the change is about to get from record().
    last_local = static_cast<uint32_t>(changes.size());
    record(std::move(rec));
    return hash;
  }

  // Applies one op of a remote change; `undo` collects what reverses it.
  Result<void, CrdtError> apply_op(const ChangeOp& op, std::vector<std::function<void()>>& undo) {
    // Expects actor indices already mapped to this document. It may fail halfway, with part of its
    // work done and listed in `undo`; the caller then runs that list backwards.
    Object* o = object(op.obj);
    if (!o) return std::unexpected(CrdtError::BadChange);
    const OpId id = op.id;
    if (o->kind == Kind::Map) {
      if (!op.key || op.insert) return std::unexpected(CrdtError::BadChange);
      auto& ops = o->map[*op.key];
      for (const OpId& p : op.pred) {
        auto it = std::find_if(ops.begin(), ops.end(), [&](const StoredOp& s) { return s.id == p; });
        // An op can only replace ops stored under the same key.
        if (it == ops.end()) return std::unexpected(CrdtError::BadChange);
        add_succ(*it, id);
        // Captures ids and the key, not pointers or iterators, because later inserts move the ops
        // around in their vector.
        undo.push_back([this, obj = op.obj, key = *op.key, p, id] {
          for (StoredOp& s : object(obj)->map[key])
            if (s.id == p) remove_succ(s, id);
        });
      }
      // A delete stores nothing of its own; its id in the successors above is its only trace.
      if (op.action != kDel) {
        // Placing by id gives the same list whatever order concurrent writes arrive in.
        auto it = std::upper_bound(ops.begin(), ops.end(), id,
                                   [&](const OpId& x, const StoredOp& s) { return less(x, s.id); });
        ops.insert(it, StoredOp{id, op.action, op.value, {}});
        undo.push_back([this, obj = op.obj, key = *op.key, id] {
          auto& v = object(obj)->map[key];
          v.erase(std::remove_if(v.begin(), v.end(), [&](const StoredOp& s) { return s.id == id; }),
                  v.end());
        });
      }
    } else {
      if (op.key) return std::unexpected(CrdtError::BadChange);
      if (op.insert) {
        // An insert makes a new element, so there is nothing it could delete or replace.
        if (op.action == kDel || !op.pred.empty()) return std::unexpected(CrdtError::BadChange);
        // The new element goes after its reference but behind any directly following elements with
        // higher ids, so all replicas agree. Inserting counter 5 after X when counter 7 already
        // follows X puts it behind 7, and behind text typed after 7, whose counters are higher
        // still.
        Pos p{0, 0};
        if (op.elem.ctr != 0) {
          auto r = find(*o, op.elem);
          if (!r) return std::unexpected(CrdtError::BadChange);
          p = {r->b, r->i + 1};
        }
        // Steps from the end of a block to the next one; otherwise the scan below would find the
        // position invalid and stop too early.
        if (!o->blocks.empty() && p.i >= o->blocks[p.b]->elems.size() && p.b + 1 < o->blocks.size())
          p = {p.b + 1, 0};
        while (valid(*o, p) && less(id, at(*o, p).op.id)) p = next(*o, p);
        Elem e;
        e.op = StoredOp{id, op.action, op.value, {}};
        e.ref = op.elem;
        insert_elem(*o, p, std::move(e));
        undo.push_back([this, obj = op.obj, id] {
          Object& oo = *object(obj);
          if (auto q = find(oo, id)) erase_elem(oo, *q);
        });
      } else {
        // The head is a place, not an element, so it cannot be set or deleted.
        if (op.elem.ctr == 0) return std::unexpected(CrdtError::BadChange);
        auto r = find(*o, op.elem);
        if (!r) return std::unexpected(CrdtError::BadChange);
        auto found = modify(*o, *r, [&](Elem& e) {
          for (const OpId& p : op.pred) {
            // A pred may be the inserting op or one of the updates.
            StoredOp* t = e.op.id == p ? &e.op : nullptr;
            for (StoredOp& u : e.updates)
              if (u.id == p) t = &u;
            // Stops with the earlier preds already marked; the undo step below clears those.
            if (!t) return false;
            add_succ(*t, id);
          }
          if (op.action != kDel) {
            auto it = std::upper_bound(
                e.updates.begin(), e.updates.end(), id,
                [&](const OpId& x, const StoredOp& s) { return less(x, s.id); });
            e.updates.insert(it, StoredOp{id, op.action, op.value, {}});
          }
          return true;
        });
        // Registered before `found` is tested, since a failed attempt may have added successors to
        // some ops. Removing an id that was not added does nothing.
        undo.push_back([this, obj = op.obj, elem = op.elem, id] {
          Object& oo = *object(obj);
          auto q = find(oo, elem);
          if (!q) return;
          modify(oo, *q, [&](Elem& e) {
            remove_succ(e.op, id);
            for (StoredOp& u : e.updates) remove_succ(u, id);
            e.updates.erase(std::remove_if(e.updates.begin(), e.updates.end(),
                                           [&](const StoredOp& s) { return s.id == id; }),
                            e.updates.end());
            return 0;
          });
        });
        if (!found) return std::unexpected(CrdtError::BadChange);
      }
    }
    // Created right away, so later ops of the same change can already fill the new object.
    if (is_make(op.action)) {
      if (objects.count(id)) return std::unexpected(CrdtError::BadChange);
      create_object(id, op.action);
      undo.push_back([this, id] { objects.erase(id); });
    }
    return {};
  }

  // Applies a parsed remote change whose dependencies are present.
  Result<void, CrdtError> apply_change(const ParsedChange& pc) {
    // A change already present counts as success, so applying the same data twice is harmless.
    if (by_hash.count(pc.hash)) return {};
    ChangeRec rec;
    for (const ChangeHash& d : pc.header.deps) {
      auto it = by_hash.find(d);
      // Nothing has been altered yet at this point, so no rollback is needed.
      if (it == by_hash.end()) return std::unexpected(CrdtError::MissingDeps);
      rec.deps.push_back(it->second);
    }
    std::sort(rec.deps.begin(), rec.deps.end());
    rec.deps.erase(std::unique(rec.deps.begin(), rec.deps.end()), rec.deps.end());
    // The loop below may add actors; this is the size to go back to if the change is refused.
    const size_t old_actors = actors.size();
    std::vector<uint32_t> amap;
    for (const Bytes& a : pc.actors) amap.push_back(intern_actor(a));
    rec.actor = amap[0];
    // Only the actor's next change fits: after three recorded ones, seq 4. The second test catches
    // op counters that would wrap around.
    if (actor_changes[rec.actor].size() + 1 != pc.header.seq ||
        pc.header.start_op + pc.ops.size() < pc.header.start_op) {
      truncate_actors(old_actors);
      return std::unexpected(CrdtError::BadChange);
    }
    // From the chunk's actor numbering to the document's. Ids with counter 0 keep actor 0:
    // equality compares the actor too, so a mapped root id would no longer find the root.
    auto remap = [&](OpId id) {
      if (id.ctr) id.actor = amap[id.actor];
      return id;
    };
    std::vector<std::function<void()>> undo;
    for (size_t i = 0; i < pc.ops.size(); ++i) {
      ChangeOp op = pc.ops[i];
      op.obj = remap(op.obj);
      op.elem = remap(op.elem);
      // The id follows from the position, just as the encoder assumed.
      op.id = {pc.header.start_op + i, rec.actor};
      for (OpId& p : op.pred) p = remap(p);
      auto r = apply_op(op, undo);
      if (!r) {
        // Latest first, because later ops can rest on earlier ones, for example by filling an
        // object made in the same change.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
        truncate_actors(old_actors);
        return std::unexpected(r.error());
      }
    }
    rec.hash = pc.hash;
    rec.seq = pc.header.seq;
    rec.start_op = pc.header.start_op;
    rec.max_op = pc.header.start_op + pc.ops.size() - 1;
    rec.time = pc.header.time;
    rec.message = pc.header.message;
    rec.extra = pc.header.extra;
    rec.chunk = pc.chunk;
    // Recorded only after all ops went in, so a refused change leaves no trace in the history.
    record(std::move(rec));
    return {};
  }

  // Takes the same checks as foreign data: checksum, structure and canonical form.
  Result<void, CrdtError> apply_chunk_bytes(ByteView chunk) {
    Reader r(chunk);
    RawChunk raw = TRY(read_chunk(r));
    ParsedChange pc = TRY(parse_change(raw));
    return apply_change(pc);
  }

  Bytes save() const;
  Result<void, CrdtError> load_document_chunk(const RawChunk& chunk);
};

// --- saving ------------------------------------------------------------------

Bytes Document::Impl::save() const {
  // Only actors with changes are listed; every op id belongs to one of them.
  std::vector<uint32_t> order;
  // A new actor that has made no change is left out, so loading and saving again does not lengthen
  // the table. Commit pending edits first: the rows come from the objects, but the history holds
  // only committed changes.
  for (uint32_t i = 0; i < actors.size(); ++i)
    if (!actor_changes[i].empty()) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return this->rank[x] < this->rank[y]; });
  // Numbering for the chunk, hiding the member of the same name: positions among the listed actors
  // only. If the middle one of three has no changes, the outer two become 0 and 1.
  std::vector<uint32_t> rank(actors.size(), 0);
  for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  WipedBytes out;
  put_uleb(out, order.size());
  for (uint32_t a : order) {
    put_uleb(out, actors[a].size());
    out.insert(out.end(), actors[a].begin(), actors[a].end());
  }
  std::vector<std::pair<ChangeHash, uint32_t>> hs;
  // Each hash keeps its change index, because the indices are written at the very end in this same
  // order.
  for (uint32_t i : heads) hs.push_back({changes[i].hash, i});
  std::sort(hs.begin(), hs.end());
  put_uleb(out, hs.size());
  for (auto& [h, i] : hs) out.insert(out.end(), h.begin(), h.end());

  {
    UintEncoder actor, deps_group, extra_meta;
    DeltaEncoder seq, max_op_col, time, deps_index;
    StringEncoder message;
    Bytes extra;
    // Row numbers equal change indices, which is what makes the dependency indices below valid in
    // the chunk.
    for (const ChangeRec& c : changes) {
      actor.append(rank[c.actor]);
      seq.append(c.seq);
      max_op_col.append(c.max_op);
      // The cast keeps the bit pattern of negative times; loading casts back.
      time.append(static_cast<uint64_t>(c.time));
      message.append_opt(c.message);
      // Listed in hash order: readers rebuild the change's deps in this order.
      std::vector<uint32_t> deps = c.deps;
      std::sort(deps.begin(), deps.end(),
                [&](uint32_t x, uint32_t y) { return changes[x].hash < changes[y].hash; });
      deps_group.append(deps.size());
      for (uint32_t d : deps) deps_index.append(d);
      // Same packing as encode_value: 5 extra bytes give 5 << 4 | 7 = 87, which decode_value can
      // read.
      extra_meta.append((uint64_t(c.extra.size()) << 4) | kBytes);
      extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    }
    ColumnWriter cw;
    cw.add(col::kChActor, actor.finish());
    cw.add(col::kChSeq, seq.finish());
    cw.add(col::kChMaxOp, max_op_col.finish());
    cw.add(col::kChTime, time.finish());
    cw.add(col::kChMessage, message.finish());
    cw.add(col::kChDepsGroup, deps_group.finish());
    cw.add(col::kChDepsIndex, deps_index.finish());
    cw.add(col::kChExtraMeta, extra_meta.finish());
    cw.add(col::kChExtra, std::move(extra));

    UintEncoder obj_actor, obj_ctr, key_actor, id_actor, action, val_meta, succ_group,
        succ_actor;
    DeltaEncoder key_ctr, id_ctr, succ_ctr;
    StringEncoder key_str;
    BoolEncoder insert;
    WipedBytes val;
    // Writes one op row. Exactly one of `key` and `elem` is given: a map key, or the element the
    // op refers to.
    auto row = [&](const OpId& obj, const std::string* key, const OpId* elem, bool ins,
                   const StoredOp& op) {
      if (obj.ctr == 0) {
        obj_actor.append_null();
        obj_ctr.append_null();
      } else {
        obj_actor.append(rank[obj.actor]);
        obj_ctr.append(obj.ctr);
      }
      if (key) {
        key_actor.append_null();
        key_ctr.append_null();
        key_str.append(*key);
      } else {
        if (elem->ctr == 0)
          key_actor.append_null();
        else
          key_actor.append(rank[elem->actor]);
        key_ctr.append(elem->ctr);
        key_str.append_null();
      }
      id_actor.append(rank[op.id.actor]);
      id_ctr.append(op.id.ctr);
      insert.append(ins);
      action.append(op.action);
      encode_value(op.value, val_meta, val);
      // Only successors are stored. Loading turns them back into preds and into the delete ops
      // that have no row.
      succ_group.append(op.succ.size());
      for (const OpId& s : op.succ) {
        succ_actor.append(rank[s.actor]);
        succ_ctr.append(s.ctr);
      }
    };
    std::vector<OpId> objs;
    for (const auto& [id, o] : objects) objs.push_back(id);
    // The root has counter 0 and comes first. Ascending ids also put the op that makes an object
    // ahead of the rows inside it, an order loading insists on.
    std::sort(objs.begin(), objs.end(), [&](const OpId& a, const OpId& b) { return less(a, b); });
    for (const OpId& oid : objs) {
      const Object& o = *objects.at(oid);
      if (o.kind == Kind::Map) {
        for (const auto& [key, ops] : o.map)
          for (const StoredOp& op : ops) row(oid, &key, nullptr, false, op);
      } else {
        for (const auto& blk : o.blocks)
          for (const Elem& e : blk->elems) {
            // The insert row names the element it follows, the update rows name the element
            // itself. They must come directly after it, since loading accepts an update only for
            // the last element read.
            row(oid, nullptr, &e.ref, true, e.op);
            for (const StoredOp& u : e.updates) row(oid, nullptr, &e.op.id, false, u);
          }
      }
    }
    ColumnWriter ow;
    ow.add(col::kObjActor, obj_actor.finish());
    ow.add(col::kObjCtr, obj_ctr.finish());
    ow.add(col::kKeyActor, key_actor.finish());
    ow.add(col::kKeyCtr, key_ctr.finish());
    ow.add(col::kKeyStr, key_str.finish());
    ow.add(col::kIdActor, id_actor.finish());
    ow.add(col::kIdCtr, id_ctr.finish());
    ow.add(col::kInsert, insert.finish());
    ow.add(col::kAction, action.finish());
    ow.add(col::kValMeta, val_meta.finish());
    ow.add(col::kVal, std::move(val));
    ow.add(col::kSuccGroup, succ_group.finish());
    ow.add(col::kSuccActor, succ_actor.finish());
    ow.add(col::kSuccCtr, succ_ctr.finish());

    // Both metadata blocks come before any data, so write() cannot be used and the data is
    // appended here, change columns first.
    std::vector<WipedBytes> cdata, odata;
    cw.write_meta(out, true, cdata);
    ow.write_meta(out, true, odata);
    reserve_for(out, cdata, odata);
    for (const WipedBytes& d : cdata) out.insert(out.end(), d.begin(), d.end());
    for (const WipedBytes& d : odata) out.insert(out.end(), d.begin(), d.end());
  }
  // Indices of the heads, in the order of the hashes written near the start.
  for (auto& [h, i] : hs) put_uleb(out, i);
  return frame_chunk(kDocumentChunk, out);
}

// --- loading a document chunk --------------------------------------------------

namespace {

// One decoded op row; `key` is set for map ops and `elem` for sequence ops.
struct DocRow {
  OpId obj;
  std::optional<std::string> key;
  OpId elem;
  bool insert = false;
  StoredOp op;
};

}  // namespace

// Works on a fresh Impl: it replaces the actor table and assumes no objects but the root. A
// failure leaves it half filled, so callers throw the document away. It decodes the rows, rebuilds
// and hashes the changes, compares the heads and only then fills the objects.
Result<void, CrdtError> Document::Impl::load_document_chunk(const RawChunk& chunk) {
  Reader r(chunk.contents);
  uint64_t nactors = TRY(r.uleb());
  // An actor needs at least its length byte, so the count cannot exceed the bytes left.
  if (nactors > r.remaining()) return std::unexpected(CrdtError::Truncated);
  std::vector<Bytes> doc_actors;
  for (uint64_t i = 0; i < nactors; ++i) {
    ByteView a = TRY(r.prefixed());
    if (a.size() > kMaxActorLength) return std::unexpected(CrdtError::TooLarge);
    doc_actors.emplace_back(a.begin(), a.end());
    // Strictly ascending, which excludes duplicates and makes an actor's index equal to its rank.
    if (i > 0 && !(doc_actors[i - 1] < doc_actors[i])) return std::unexpected(CrdtError::BadChunk);
  }
  uint64_t nheads = TRY(r.uleb());
  if (nheads > r.remaining() / 32) return std::unexpected(CrdtError::Truncated);
  std::vector<ChangeHash> want_heads(nheads);
  for (auto& h : want_heads) {
    ByteView b = TRY(r.bytes(32));
    std::copy(b.begin(), b.end(), h.begin());
  }
  Columns ccols = TRY(Columns::read_meta(r));
  Columns ocols = TRY(Columns::read_meta(r));
  // One limit of 256 MiB for both blocks together, so what the change columns inflate to is
  // missing for the op columns.
  size_t budget = kMaxInflated;
  TRY_VOID(ccols.read_data(r, true, budget));
  TRY_VOID(ocols.read_data(r, true, budget));
  // The heads index that may follow is not needed: heads are recomputed.

  const size_t max_rows = std::min<size_t>(
      size_t(1) << 26, 65536 + 1024 * chunk.contents.size() + 64 * (kMaxInflated - budget));
  auto actor_of = [&](std::optional<uint64_t> a) -> Result<uint32_t, CrdtError> {
    if (!a || *a >= nactors) return std::unexpected(CrdtError::BadColumn);
    return static_cast<uint32_t>(*a);
  };

  // Change rows.
  std::vector<ChangeRec> recs;
  {
    UintDecoder actor(ccols.get(col::kChActor)), deps_group(ccols.get(col::kChDepsGroup)),
        extra_meta(ccols.get(col::kChExtraMeta));
    DeltaDecoder seq(ccols.get(col::kChSeq)), maxop(ccols.get(col::kChMaxOp)),
        time(ccols.get(col::kChTime)), deps_index(ccols.get(col::kChDepsIndex));
    StringDecoder message(ccols.get(col::kChMessage));
    Reader extra(ccols.get(col::kChExtra));
    while (!actor.done()) {
      // A short run-length column can stand for millions of rows. The limit grows with the chunk
      // and its inflated data but stops at 2^26, or 67,108,864.
      if (recs.size() >= max_rows) return std::unexpected(CrdtError::TooLarge);
      ChangeRec c;
      c.actor = TRY(actor_of(TRY(actor.next())));
      auto s = TRY(next_or_null(seq));
      auto m = TRY(next_or_null(maxop));
      if (!s || !m) return std::unexpected(CrdtError::BadColumn);
      c.seq = *s;
      c.max_op = *m;
      c.time = static_cast<int64_t>(TRY(next_or_null(time)).value_or(0));
      c.message = TRY(next_or_null(message));
      uint64_t nd = TRY(next_or_null(deps_group)).value_or(0);
      if (nd > max_rows) return std::unexpected(CrdtError::TooLarge);
      for (uint64_t i = 0; i < nd; ++i) {
        auto d = TRY(deps_index.next());
        if (!d || *d > 0xffffffffu) return std::unexpected(CrdtError::BadColumn);
        c.deps.push_back(static_cast<uint32_t>(*d));
      }
      Value ev = TRY(decode_value(extra_meta, extra));
      c.extra.assign(ev.raw.begin(), ev.raw.end());
      recs.push_back(std::move(c));
    }
    if (!seq.done() || !maxop.done() || !time.done() || !message.done() || !deps_group.done() ||
        !deps_index.done() || !extra_meta.done() || !extra.done())
      return std::unexpected(CrdtError::BadColumn);
  }
  // Possible only now that the number of changes is known, as a change may list one stored after
  // it.
  for (const ChangeRec& c : recs)
    for (uint32_t d : c.deps)
      if (d >= recs.size()) return std::unexpected(CrdtError::BadColumn);

  // Op rows.
  WipedVector<DocRow> rows;
  {
    UintDecoder obj_actor(ocols.get(col::kObjActor)), obj_ctr(ocols.get(col::kObjCtr)),
        key_actor(ocols.get(col::kKeyActor)), id_actor(ocols.get(col::kIdActor)),
        action(ocols.get(col::kAction)), val_meta(ocols.get(col::kValMeta)),
        succ_group(ocols.get(col::kSuccGroup)), succ_actor(ocols.get(col::kSuccActor));
    DeltaDecoder key_ctr(ocols.get(col::kKeyCtr)), id_ctr(ocols.get(col::kIdCtr)),
        succ_ctr(ocols.get(col::kSuccCtr));
    StringDecoder key_str(ocols.get(col::kKeyStr));
    BoolDecoder insert(ocols.get(col::kInsert));
    Reader val(ocols.get(col::kVal));
    {
      // Count the rows first so that the row table is allocated once.
      UintDecoder count(ocols.get(col::kAction));
      // A decoding error just ends this count; the loop below meets it again and reports it.
      size_t n = 0;
      while (!count.done() && n < max_rows && count.next()) ++n;
      rows.reserve(n);
    }
    while (!action.done()) {
      if (rows.size() >= max_rows) return std::unexpected(CrdtError::TooLarge);
      DocRow row;
      auto oa = TRY(next_or_null(obj_actor));
      auto oc = TRY(next_or_null(obj_ctr));
      // Both null means the root. Counter 0 must not be spelled out, so the root has one form
      // only.
      if (oa.has_value() != oc.has_value() || (oc && *oc == 0))
        return std::unexpected(CrdtError::BadColumn);
      if (oc) row.obj = {*oc, TRY(actor_of(oa))};
      auto ka = TRY(next_or_null(key_actor));
      auto kc = TRY(next_or_null(key_ctr));
      auto ks = TRY(next_or_null(key_str));
      if (ks)
        row.key = std::move(*ks);
      else if (kc) {
        if (*kc != 0) row.elem = {*kc, TRY(actor_of(ka))};
      } else
        return std::unexpected(CrdtError::BadColumn);
      auto ia = TRY(next_or_null(id_actor));
      auto ic = TRY(next_or_null(id_ctr));
      if (!ic || *ic == 0) return std::unexpected(CrdtError::BadColumn);
      row.op.id = {*ic, TRY(actor_of(ia))};
      row.insert = insert.done() ? false : TRY(insert.next());
      auto act = TRY(action.next());
      // Deletes have no rows; they are recovered from the successors further down.
      if (!act || *act == kDel) return std::unexpected(CrdtError::BadColumn);
      row.op.action = *act;
      row.op.value = TRY(decode_value(val_meta, val));
      uint64_t ns = TRY(next_or_null(succ_group)).value_or(0);
      if (ns > max_rows) return std::unexpected(CrdtError::TooLarge);
      for (uint64_t i = 0; i < ns; ++i) {
        auto sa = TRY(succ_actor.next());
        auto sc = TRY(succ_ctr.next());
        if (!sc || *sc == 0) return std::unexpected(CrdtError::BadColumn);
        row.op.succ.push_back({*sc, TRY(actor_of(sa))});
      }
      rows.push_back(std::move(row));
    }
    if (!obj_actor.done() || !obj_ctr.done() || !key_actor.done() || !key_ctr.done() ||
        !key_str.done() || !id_actor.done() || !id_ctr.done() || !insert.done() ||
        !val_meta.done() || !val.done() || !succ_group.done() || !succ_actor.done() ||
        !succ_ctr.done())
      return std::unexpected(CrdtError::BadColumn);
  }

  // Rebuild each change's ops: succ entries become preds of the op they name,
  // or a delete op when no stored op has that id.
  std::vector<std::vector<uint32_t>> by_actor(nactors);  // change indices by max_op
  for (uint32_t i = 0; i < recs.size(); ++i) by_actor[recs[i].actor].push_back(i);
  for (auto& v : by_actor) {
    // By rising max_op an actor's changes must be numbered 1, 2, 3 without gaps. Distinct max_op
    // values also let `assign` find an op's change by binary search.
    std::sort(v.begin(), v.end(),
              [&](uint32_t x, uint32_t y) { return recs[x].max_op < recs[y].max_op; });
    for (size_t k = 0; k < v.size(); ++k) {
      if (recs[v[k]].seq != k + 1) return std::unexpected(CrdtError::BadChunk);
      if (k > 0 && recs[v[k]].max_op <= recs[v[k - 1]].max_op)
        return std::unexpected(CrdtError::BadChunk);
    }
  }
  // Inserts replace nothing, so they cannot be successors. A successor id that names one is taken
  // for a delete, and the repeated counter then fails the check for consecutive ids.
  std::unordered_map<OpId, uint32_t, OpIdHash> target_rows;  // non-insert ops
  for (uint32_t i = 0; i < rows.size(); ++i)
    if (!rows[i].insert) target_rows[rows[i].op.id] = i;
  std::unordered_map<uint32_t, std::vector<OpId>> row_preds;
  ChangeOps del_ops;
  std::unordered_map<OpId, uint32_t, OpIdHash> del_index;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const DocRow& row = rows[i];
    // If row (3, a) lists successor (9, b) and a row (9, b) exists, that op gets (3, a) as a pred.
    // If there is none, (9, b) was a delete.
    for (const OpId& s : row.op.succ) {
      auto t = target_rows.find(s);
      if (t != target_rows.end()) {
        row_preds[t->second].push_back(row.op.id);
        continue;
      }
      // One delete can end several ops: the first mention creates it, the further ones only add
      // preds.
      auto [it, fresh] = del_index.try_emplace(s, static_cast<uint32_t>(del_ops.size()));
      if (fresh) {
        ChangeOp d;
        d.obj = row.obj;
        d.key = row.key;
        // For an insert row the delete aims at the new element itself; row.elem would be the
        // element before it.
        d.elem = row.insert ? row.op.id : row.elem;
        d.id = s;
        d.action = kDel;
        del_ops.push_back(std::move(d));
      }
      del_ops[it->second].pred.push_back(row.op.id);
    }
  }
  target_rows.clear();
  del_index.clear();
  // Ops of each change as row indices; kDelRef marks an index into del_ops.
  constexpr uint32_t kDelRef = 0x80000000u;
  // The top bit is the marker, so both lists must stay below 2^31 entries.
  if (rows.size() >= kDelRef || del_ops.size() >= kDelRef) return std::unexpected(CrdtError::TooLarge);
  std::vector<std::vector<uint32_t>> change_refs(recs.size());
  auto assign = [&](const OpId& id, uint32_t ref) -> Result<void, CrdtError> {
    if (id.actor >= nactors) return std::unexpected(CrdtError::BadColumn);
    auto& v = by_actor[id.actor];
    // The first change whose max_op reaches the counter: with max_op 5, 9 and 12, counter 7
    // belongs to the second. Whether it lies within that change's range shows later, when the
    // counters must be consecutive.
    auto it = std::lower_bound(v.begin(), v.end(), id.ctr,
                               [&](uint32_t ci, uint64_t ctr) { return recs[ci].max_op < ctr; });
    if (it == v.end()) return std::unexpected(CrdtError::BadChunk);
    change_refs[*it].push_back(ref);
    return {};
  };
  for (uint32_t i = 0; i < rows.size(); ++i) TRY_VOID(assign(rows[i].op.id, i));
  for (uint32_t i = 0; i < del_ops.size(); ++i) TRY_VOID(assign(del_ops[i].id, kDelRef | i));
  // Moves the delete op or the preds out, so each reference can be resolved only once.
  auto change_op = [&](uint32_t ref) {
    if (ref & kDelRef) return std::move(del_ops[ref & ~kDelRef]);
    const DocRow& row = rows[ref];
    ChangeOp c;
    c.obj = row.obj;
    c.key = row.key;
    c.elem = row.elem;
    c.id = row.op.id;
    c.insert = row.insert;
    c.action = row.op.action;
    c.value = row.op.value;
    if (!row.insert) {
      auto p = row_preds.find(ref);
      if (p != row_preds.end()) c.pred = std::move(p->second);
    }
    return c;
  };

  // Install actors before encoding (the chunk's actor table is sorted).
  actors = doc_actors;
  actor_changes.assign(nactors, {});
  // Must run before anything is sorted with less(), which reads `rank`.
  rerank();
  auto sort_ids = [&](std::vector<OpId>& v) {
    std::sort(v.begin(), v.end(), [&](const OpId& a, const OpId& b) { return less(a, b); });
  };

  // Hash the changes in causal order.
  std::vector<uint32_t> indeg(recs.size(), 0);
  std::vector<std::vector<uint32_t>> dependents(recs.size());
  for (uint32_t i = 0; i < recs.size(); ++i)
    for (uint32_t d : recs[i].deps) {
      ++indeg[i];
      dependents[d].push_back(i);
    }
  // This pass only looks for cycles: a change on a cycle, or depending on one, never becomes
  // ready.
  std::vector<uint32_t> ready, topo;
  for (uint32_t i = 0; i < recs.size(); ++i)
    if (indeg[i] == 0) ready.push_back(i);
  while (!ready.empty()) {
    uint32_t i = ready.back();
    ready.pop_back();
    topo.push_back(i);
    for (uint32_t j : dependents[i])
      if (--indeg[j] == 0) ready.push_back(j);
  }
  if (topo.size() != recs.size()) return std::unexpected(CrdtError::BadChunk);
  // All indices are present, so sorting gives 0, 1, 2 and so on, the stored order. It is kept if
  // each dependency comes before the change that needs it.
  std::sort(topo.begin(), topo.end());  // keep stored order when it is causal
  bool stored_causal = true;
  for (uint32_t i = 0; i < recs.size() && stored_causal; ++i)
    for (uint32_t d : recs[i].deps)
      if (d >= i) stored_causal = false;
  if (!stored_causal) {
    // Recompute a causal order.
    topo.clear();
    // The first pass counted these down to zero, so they are set up again.
    std::fill(indeg.begin(), indeg.end(), 0);
    for (uint32_t i = 0; i < recs.size(); ++i) indeg[i] = static_cast<uint32_t>(recs[i].deps.size());
    std::vector<uint32_t> q;
    for (uint32_t i = 0; i < recs.size(); ++i)
      if (indeg[i] == 0) q.push_back(i);
    // `q` grows while it is read, which is why it is walked by index and not by iterator.
    for (size_t k = 0; k < q.size(); ++k) {
      topo.push_back(q[k]);
      for (uint32_t j : dependents[q[k]])
        if (--indeg[j] == 0) q.push_back(j);
    }
  }
  // From stored row to final position: the order {2, 0, 1} gives new_index 1, 2, 0.
  std::vector<uint32_t> new_index(recs.size());
  for (uint32_t k = 0; k < topo.size(); ++k) new_index[topo[k]] = k;
  std::vector<ChangeRec> ordered;
  ordered.reserve(recs.size());
  for (uint32_t i : topo) {
    ChangeRec& c = recs[i];
    ChangeOps ops;
    ops.reserve(change_refs[i].size());
    for (uint32_t ref : change_refs[i]) ops.push_back(change_op(ref));
    // Frees the references at once to limit the peak on large documents.
    change_refs[i] = {};
    std::sort(ops.begin(), ops.end(),
              [](const ChangeOp& a, const ChangeOp& b) { return a.id.ctr < b.id.ctr; });
    // The start is not stored but follows from the count: max_op 10 with 3 ops gives 8. The next
    // line refuses counts for which this would reach 0 or wrap.
    c.start_op = c.max_op + 1 - ops.size();
    if (ops.size() > c.max_op) return std::unexpected(CrdtError::BadChunk);
    for (size_t k = 0; k < ops.size(); ++k) {
      // The encoder writes no ids, so a gap or a duplicate would go unnoticed if it were not
      // caught here.
      if (ops[k].id.ctr != c.start_op + k) return std::unexpected(CrdtError::BadChunk);
      // Preds were gathered in row order, but their order goes into the bytes and thus the hash.
      sort_ids(ops[k].pred);
    }
    ChangeHeader h;
    // The hashes are there already, because dependencies are handled first.
    for (uint32_t d : c.deps) h.deps.push_back(ordered[new_index[d]].hash);
    h.seq = c.seq;
    h.start_op = c.start_op;
    h.time = c.time;
    h.message = c.message;
    h.extra = c.extra;
    const WipedBytes contents = encode_change_contents(h, ops, actors, c.actor);
    c.chunk = frame_chunk<WipedBytes>(kChangeChunk, contents, &c.hash);
    // Translated only now: the header above still needed the stored numbering.
    for (uint32_t& d : c.deps) d = new_index[d];
    std::sort(c.deps.begin(), c.deps.end());
    ordered.push_back(std::move(c));
  }
  std::vector<bool> is_dep(ordered.size(), false);
  for (const ChangeRec& c : ordered)
    for (uint32_t d : c.deps) is_dep[d] = true;
  // Each hash covers the hashes of its dependencies, so matching heads confirm the whole rebuilt
  // history. A wrong op in any change would alter at least one head.
  std::vector<ChangeHash> got;
  for (uint32_t i = 0; i < ordered.size(); ++i)
    if (!is_dep[i]) got.push_back(ordered[i].hash);
  std::sort(got.begin(), got.end());
  std::sort(want_heads.begin(), want_heads.end());
  if (got != want_heads) return std::unexpected(CrdtError::BadHeads);

  // Build the object store from the rows in their stored order.
  for (DocRow& row : rows) {
    Object* o = object(row.obj);
    // The row that makes an object must come before the rows inside it.
    if (!o) return std::unexpected(CrdtError::BadChunk);
    sort_ids(row.op.succ);
    // Id and action are copied first, because row.op is moved into the object below.
    OpId id = row.op.id;
    uint64_t act = row.op.action;
    if (o->kind == Kind::Map) {
      if (!row.key || row.insert) return std::unexpected(CrdtError::BadChunk);
      auto& ops = o->map[*row.key];
      auto it = std::upper_bound(ops.begin(), ops.end(), id,
                                 [&](const OpId& x, const StoredOp& s) { return less(x, s.id); });
      ops.insert(it, std::move(row.op));
    } else {
      if (row.key) return std::unexpected(CrdtError::BadChunk);
      if (row.insert) {
        Elem e;
        e.op = std::move(row.op);
        e.ref = row.elem;
        Pos end{o->blocks.empty() ? 0 : o->blocks.size() - 1,
                o->blocks.empty() ? 0 : o->blocks.back()->elems.size()};
        // Blocks are filled only to 512, half of what triggers a split, which leaves room for
        // later edits.
        if (!o->blocks.empty() && o->blocks.back()->elems.size() >= kBlockMax) {
          o->blocks.push_back(std::make_unique<Block>());
          end = {o->blocks.size() - 1, 0};
        }
        insert_elem(*o, end, std::move(e));
      } else {
        // Without an index the element is not searched for: an update has to follow its element
        // directly, or other updates of it.
        if (o->blocks.empty() || o->blocks.back()->elems.empty() ||
            !(o->blocks.back()->elems.back().op.id == row.elem))
          return std::unexpected(CrdtError::BadChunk);
        Pos last{o->blocks.size() - 1, o->blocks.back()->elems.size() - 1};
        modify(*o, last, [&](Elem& e) {
          auto it = std::upper_bound(
              e.updates.begin(), e.updates.end(), id,
              [&](const OpId& x, const StoredOp& s) { return less(x, s.id); });
          e.updates.insert(it, std::move(row.op));
          return 0;
        });
      }
    }
    if (is_make(act)) {
      if (objects.count(id)) return std::unexpected(CrdtError::BadChunk);
      create_object(id, act);
    }
  }
  rows.clear();
  // Rebuilds heads, hash lookup, per-actor lists and max_op along the way.
  for (ChangeRec& c : ordered) record(std::move(c));
  return {};
}

// --- public interface ----------------------------------------------------------

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete: destroying the unique_ptr needs the full type.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::create(const ActorId& actor) {
  Document d(std::make_unique<Impl>());
  d.set_actor(actor);
  return d;
}

// Ignored while edits are pending. Their ids already carry the current actor, and a change has a
// single author.
void Document::set_actor(const ActorId& actor) {
  if (!impl_->pending.empty()) return;
  impl_->local_actor = impl_->intern_actor(Bytes(actor.begin(), actor.end()));
}

Bytes Document::actor() const { return impl_->actors[impl_->local_actor]; }

Result<Document, CrdtError> Document::load(ByteView data) {
  if (data.empty()) return std::unexpected(CrdtError::Truncated);
  ActorId actor{};
  (void)secure_random(actor);
  Document d(std::make_unique<Impl>());
  Reader r(data);
  // Read first to choose the path. Without a document chunk in front, apply_changes starts over
  // from the beginning, so this chunk is parsed there.
  RawChunk first = TRY(read_chunk(r));
  if (first.type == kDocumentChunk) {
    TRY_VOID(d.impl_->load_document_chunk(first));
    // Changes may follow the document chunk; they are applied on top.
    if (!r.done()) TRY_VOID(d.apply_changes(r.rest()));
  } else {
    TRY_VOID(d.apply_changes(data));
  }
  // Only after loading, because load_document_chunk replaces the whole actor table.
  d.set_actor(actor);
  return d;
}

Result<ObjectId, CrdtError> Document::put_text_object() {
  return impl_->object_id(impl_->put_text());
}

Result<ObjectId, CrdtError> Document::text_object() const {
  auto id = impl_->text_id();
  if (!id) return std::unexpected(CrdtError::NoTextObject);
  return impl_->object_id(*id);
}

Result<std::string, CrdtError> Document::text() const {
  auto id = impl_->text_id();
  if (!id) return std::unexpected(CrdtError::NoTextObject);
  return impl_->text_of(*impl_->object(*id));
}

Result<void, CrdtError> Document::splice_text(size_t pos, size_t del, std::string_view insert) {
  auto id = impl_->text_id();
  if (!id) return std::unexpected(CrdtError::NoTextObject);
  // Invalid UTF-8 is refused here, before the document is touched. `pos` and `del` count visible
  // elements, not bytes of `insert`.
  std::u32string cps = TRY(utf8_to_code_points(insert));
  const WipedCodePoints wipe{cps};
  return impl_->splice(*id, pos, del, cps);
}

// Replaces the text through splices of only what differs, so untouched elements keep their ids and
// concurrent edits to them still merge. The edits stay pending until commit.
Result<void, CrdtError> Document::update_text(std::string_view new_text) {
  auto id = impl_->text_id();
  if (!id) return std::unexpected(CrdtError::NoTextObject);
  std::u32string next = TRY(utf8_to_code_points(new_text));
  const WipedCodePoints wipe_next{next};
  std::u32string cur = impl_->units_of(*impl_->object(*id));
  const WipedCodePoints wipe_cur{cur};
  // Only the part around the change is segmented. A cluster boundary always
  // follows a line feed, precedes a CR or a lone LF, and lies between two
  // printable ASCII characters.
  size_t pre = 0;
  while (pre < cur.size() && pre < next.size() && cur[pre] == next[pre]) ++pre;
  size_t suf = 0;
  // Stops where the common prefix begins, so no unit counts twice. Going from "aa" to "aaa", the
  // prefix is 2 and the suffix 0, not 2.
  while (suf < cur.size() - pre && suf < next.size() - pre &&
         cur[cur.size() - 1 - suf] == next[next.size() - 1 - suf])
    ++suf;
  auto ascii = [](char32_t c) { return c >= 0x20 && c < 0x7f; };
  // Backs up to a certain cluster boundary. If "xe" gains a combining accent, the prefix ends
  // after the "e"; `start` goes back to the "e", so the letter and its accent are compared as one
  // cluster.
  size_t start = pre;
  while (start > 0 && cur[start - 1] != U'\n' &&
         !(start < pre && ascii(cur[start - 1]) && ascii(cur[start])))
    --start;
  // Lines only taken out or only added: from the start of the line that
  // holds the change's first possible place (at most its own length
  // earlier), so the diff can write them as whole lines.
  const size_t removed = cur.size() - suf - pre, added = next.size() - suf - pre;
  const std::u32string_view changed = removed ? std::u32string_view(cur).substr(pre, removed)
                                              : std::u32string_view(next).substr(pre, added);
  // True only for a pure removal or a pure addition. When "a\nb\n" gains another "b\n", the prefix
  // takes in all 4 units; `start` goes back to 2, and the diff sees "b\n" become "b\nb\n".
  if ((removed == 0) != (added == 0) && changed.find(U'\n') != std::u32string_view::npos) {
    start = std::min(start, pre - std::min(pre, changed.size()));
    while (start > 0 && cur[start - 1] != U'\n') --start;
  }
  size_t tail = 0;  // common tail left out of the diff
  // Searches the common suffix for its first certain boundary; what lies before that stays in the
  // diff. If there is none, `tail` remains 0 and the diff runs to the end.
  for (size_t k = cur.size() - suf; k < cur.size(); ++k) {
    bool lone_lf = cur[k] == U'\n' && !(k > 0 && cur[k - 1] == U'\r');
    // The ASCII rule needs both neighbours in the common suffix: at its first unit the one before
    // may differ between the texts.
    bool inside = k > cur.size() - suf;
    if (cur[k] == U'\r' || lone_lf || (inside && ascii(cur[k - 1]) && ascii(cur[k]))) {
      tail = cur.size() - k;
      break;
    }
  }
  std::u32string a = cur.substr(start, cur.size() - tail - start);
  const WipedCodePoints wipe_a{a};
  std::u32string b = next.substr(start, next.size() - tail - start);
  const WipedCodePoints wipe_b{b};
  std::vector<TextEdit> edits = TRY(diff_graphemes(a, b));
  // From the last edit to the first, so a splice does not shift the positions of those still to
  // come.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it)
    TRY_VOID(impl_->splice(*id, start + it->old_pos, it->old_len,
                           std::u32string_view(b).substr(it->new_pos, it->new_len)));
  return {};
}

std::optional<ChangeHash> Document::commit(int64_t time_ms) { return impl_->commit(time_ms); }
bool Document::has_pending() const { return !impl_->pending.empty(); }

std::vector<ChangeHash> Document::heads() const { return impl_->head_hashes(); }

// In recorded order, in which a change comes after its dependencies.
std::vector<ChangeSummary> Document::changes() const {
  std::vector<ChangeSummary> out;
  out.reserve(impl_->changes.size());
  for (const ChangeRec& c : impl_->changes)
    out.push_back({c.hash, impl_->actors[c.actor], c.seq, c.time});
  return out;
}

// Gathers the given heads with all their ancestors and replays them into a new document, so the
// cost grows with that history. With no heads nothing is replayed, and the answer is NoTextObject.
Result<std::string, CrdtError> Document::text_at(std::span<const ChangeHash> heads) const {
  std::vector<bool> keep(impl_->changes.size(), false);
  std::vector<uint32_t> stack;
  for (const ChangeHash& h : heads) {
    auto it = impl_->by_hash.find(h);
    if (it == impl_->by_hash.end()) return std::unexpected(CrdtError::UnknownHeads);
    stack.push_back(it->second);
  }
  while (!stack.empty()) {
    uint32_t i = stack.back();
    stack.pop_back();
    // A change can be reached along several branches; it is expanded once.
    if (keep[i]) continue;
    keep[i] = true;
    for (uint32_t d : impl_->changes[i].deps) stack.push_back(d);
  }
  // Replaying by ascending index suffices, since dependencies have lower indices than the changes
  // that need them.
  Document past(std::make_unique<Impl>());
  for (uint32_t i = 0; i < impl_->changes.size(); ++i)
    if (keep[i]) TRY_VOID(past.impl_->apply_chunk_bytes(impl_->changes[i].chunk));
  return past.text();
}

Bytes Document::save() const { return impl_->save(); }

// An estimate: heap memory of the value strings and the pending ops are not included.
size_t Document::memory_size() const {
  size_t n = sizeof(Impl);
  for (const auto& [id, o] : impl_->objects) {
    n += sizeof(Object) + o->map.size() * 64 + o->index.size() * 32;
    // Counted by the block, not the element (this runs on every note
    // update): about one successor or update an element.
    for (const auto& blk : o->blocks)
      n += sizeof(Block) + blk->elems.capacity() * sizeof(Elem) + blk->elems.size() * sizeof(OpId);
  }
  for (const ChangeRec& c : impl_->changes) n += sizeof(ChangeRec) + c.chunk.capacity() + c.deps.capacity() * 4;
  for (const Bytes& a : impl_->actors) n += sizeof(Bytes) + a.capacity();
  return n;
}

// None until this document has committed something; loaded and merged changes do not count.
std::optional<Bytes> Document::last_local_change() const {
  if (!impl_->last_local) return std::nullopt;
  const WipedBytes& chunk = impl_->changes[*impl_->last_local].chunk;
  return Bytes(chunk.begin(), chunk.end());
}

std::optional<Bytes> Document::change_bytes(const ChangeHash& hash) const {
  auto it = impl_->by_hash.find(hash);
  if (it == impl_->by_hash.end()) return std::nullopt;
  const WipedBytes& chunk = impl_->changes[it->second].chunk;
  return Bytes(chunk.begin(), chunk.end());
}

bool Document::has_change(const ChangeHash& hash) const { return impl_->by_hash.count(hash) != 0; }

// Takes over the other document's committed changes, not its pending edits. They are stored with
// dependencies first, so one pass is enough. On an error the changes applied up to then remain.
Result<void, CrdtError> Document::merge(const Document& other) {
  if (!impl_->pending.empty()) return std::unexpected(CrdtError::PendingChange);
  for (const ChangeRec& c : other.impl_->changes) {
    // Spares known changes the parsing; apply_change would pass over them anyway.
    if (impl_->by_hash.count(c.hash)) continue;
    TRY_VOID(impl_->apply_chunk_bytes(c.chunk));
  }
  return {};
}

// Accepts chunks in any order and sorts out the dependencies itself. On an error, changes applied
// before it remain.
Result<void, CrdtError> Document::apply_changes(ByteView chunks) {
  if (!impl_->pending.empty()) return std::unexpected(CrdtError::PendingChange);
  Reader r(chunks);
  std::vector<ParsedChange> queue;
  while (!r.done()) {
    RawChunk raw = TRY(read_chunk(r));
    // Loaded into a document of its own, because loading needs an empty one, and merged at once,
    // so queued changes can build on it.
    if (raw.type == kDocumentChunk) {
      Document other(std::make_unique<Impl>());
      TRY_VOID(other.impl_->load_document_chunk(raw));
      TRY_VOID(merge(other));
      continue;
    }
    // Queued until all chunks are read, so a malformed one is reported before any of these changes
    // is applied.
    queue.push_back(TRY(parse_change(raw)));
  }
  // Apply in passes until nothing more is ready; usually one pass.
  bool progress = true;
  while (!queue.empty() && progress) {
    progress = false;
    std::vector<ParsedChange> waiting;
    // A change can go in during the same pass as its dependency if it comes later in the queue.
    // Three chained changes in reverse order need three passes.
    for (ParsedChange& pc : queue) {
      bool ready = true;
      for (const ChangeHash& d : pc.header.deps)
        if (!impl_->by_hash.count(d)) ready = false;
      if (!ready) {
        waiting.push_back(std::move(pc));
        continue;
      }
      TRY_VOID(impl_->apply_change(pc));
      progress = true;
    }
    queue = std::move(waiting);
  }
  // A pass without progress means that what is left depends on changes found neither here nor in
  // the input.
  if (!queue.empty()) return std::unexpected(CrdtError::MissingDeps);
  return {};
}

}  // namespace zuvo::crdt
