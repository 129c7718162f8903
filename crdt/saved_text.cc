// Reads the text of a saved document from the op columns of its document
// chunk. The rows come in the order Document::load builds its objects from:
// each sequence element's insert row followed by the rows that set it.
//
// Every note is read this way after each unlock, so the column readers here
// are inline and allocate nothing per row: values stay views into the
// column data until they join the text.
#include "crdt/saved_text.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <type_traits>
#include <optional>
#include <unordered_map>
#include <vector>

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

// A byte cursor with the LEB128 rules of Reader (no over-long forms).
class Cursor {
 public:
  explicit Cursor(ByteView d) : p_(d.data()), end_(d.data() + d.size()) {}
  bool done() const { return p_ >= end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* at() const { return p_; }
  [[gnu::always_inline]] bool uleb(uint64_t& v) {
    if (p_ < end_ && !(*p_ & 0x80)) {
      v = *p_++;
      return true;
    }
    return slow(v, false);
  }
  [[gnu::always_inline]] bool leb(int64_t& v) {
    if (p_ < end_ && !(*p_ & 0x80)) {
      const uint8_t b = *p_++;
      v = (b & 0x40) ? static_cast<int64_t>(b) - 0x80 : b;
      return true;
    }
    uint64_t u = 0;
    if (!slow(u, true)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool take(size_t n, ByteView& out) {
    if (n > remaining()) return false;
    out = ByteView(p_, n);
    p_ += n;
    return true;
  }

 private:
  [[gnu::noinline]] bool slow(uint64_t& out, bool is_signed) {
    Reader r(ByteView(p_, remaining()));
    if (is_signed) {
      auto v = r.leb();
      if (!v) return false;
      out = static_cast<uint64_t>(*v);
    } else {
      auto v = r.uleb();
      if (!v) return false;
      out = *v;
    }
    p_ += r.pos();
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// Run-length column of unsigned (or signed) integers or of strings (views).
// next() reads one entry (false on malformed data, `null` for a null
// entry); past the end of the column next_or_null reads nulls.
template <typename T>
class Rle {
 public:
  explicit Rle(ByteView d) : r_(d) {}
  bool done() const { return left_ == 0 && r_.done(); }
  [[gnu::always_inline]] bool next(T& v, bool& null) {
    if (left_ == 0 && !refill()) return false;
    --left_;
    if (kind_ == Kind::Run) {
      v = value_;
      null = false;
      return true;
    }
    if (kind_ == Kind::Nulls) {
      null = true;
      return true;
    }
    null = false;
    return read(v);
  }
  [[gnu::always_inline]] bool next_or_null(T& v, bool& null) {
    if (done()) {
      null = true;
      return true;
    }
    return next(v, null);
  }
  // Entries left in the current run of one value, or of nulls (a column
  // read to its end counts as endless nulls).
  uint64_t run_left() const { return kind_ == Kind::Run ? left_ : 0; }
  uint64_t null_left() const {
    if (done()) return UINT64_MAX;
    return kind_ == Kind::Nulls ? left_ : 0;
  }
  const T& run_value() const { return value_; }
  void skip(uint64_t n) { left_ -= n; }  // n within the current run

 private:
  enum class Kind { Run, Literal, Nulls };
  [[gnu::noinline]] bool refill() {
    while (left_ == 0) {
      if (r_.done()) return false;
      int64_t n = 0;
      if (!r_.leb(n)) return false;
      if (n > 0) {
        kind_ = Kind::Run;
        left_ = static_cast<uint64_t>(n);
        if (!read(value_)) return false;
      } else if (n < 0) {
        kind_ = Kind::Literal;
        left_ = n == std::numeric_limits<int64_t>::min() ? (uint64_t(1) << 63) : static_cast<uint64_t>(-n);
      } else {
        kind_ = Kind::Nulls;
        if (!r_.uleb(left_)) return false;
      }
    }
    return true;
  }
  bool read(T& v) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      return r_.uleb(v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return r_.leb(v);
    } else {
      uint64_t n = 0;
      return r_.uleb(n) && r_.take(static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)), v);
    }
  }
  Cursor r_;
  Kind kind_ = Kind::Nulls;
  uint64_t left_ = 0;
  T value_{};
};

class Delta {
 public:
  explicit Delta(ByteView d) : rle_(d) {}
  bool done() const { return rle_.done(); }
  [[gnu::always_inline]] bool next(uint64_t& v, bool& null) {
    int64_t d = 0;
    if (!rle_.next(d, null)) return false;
    if (!null) prev_ += static_cast<uint64_t>(d);
    v = prev_;
    return true;
  }
  [[gnu::always_inline]] bool next_or_null(uint64_t& v, bool& null) {
    if (done()) {
      null = true;
      return true;
    }
    return next(v, null);
  }
  uint64_t run_left() const { return rle_.run_left(); }
  int64_t run_delta() const { return rle_.run_value(); }
  uint64_t last() const { return prev_; }
  void skip(uint64_t n) {
    rle_.skip(n);
    prev_ += n * static_cast<uint64_t>(rle_.run_value());
  }

 private:
  Rle<int64_t> rle_;
  uint64_t prev_ = 0;
};

class Bools {
 public:
  explicit Bools(ByteView d) : r_(d) {}
  bool done() const { return left_ == 0 && r_.done(); }
  bool next(bool& v) {
    while (left_ == 0) {
      if (r_.done() || !r_.uleb(left_)) return false;
      current_ = !current_;
    }
    --left_;
    v = current_;
    return true;
  }
  uint64_t true_left() const { return current_ ? left_ : 0; }
  void skip(uint64_t n) { left_ -= n; }

 private:
  Cursor r_;
  bool current_ = true;  // flipped before the first run
  uint64_t left_ = 0;
};

struct Val {
  uint64_t action = kSet;
  uint8_t type = kNull;
  ByteView raw;
};

void append_value(WipedString& out, const Val& v) {
  if (v.type == kString && !is_make(v.action))
    out.append(reinterpret_cast<const char*>(v.raw.data()), v.raw.size());
  else
    out += "\xef\xbf\xbc";
}

// One element of a kept sequence: what its text shows, and enough of its
// ops to take appended changes (an element with a live update is flagged:
// changes that touch it go the full-load way).
struct Element {
  OpId id;
  ByteView value;           // the string it holds, when `is_string`
  bool is_string = false;   // else it shows as U+FFFC
  bool live = false;        // the inserting op has no successor
  bool updated = false;
  bool set = false;         // a live update wins: its value is in Sequence::set_values
};

Element element_of(const OpId& id, bool live, const Val& v) {
  Element e;
  e.id = id;
  e.is_string = v.type == kString && !is_make(v.action);
  if (e.is_string) e.value = v.raw;
  e.live = live;
  return e;
}

void append_element(WipedString& out, const Element& e) {
  if (e.is_string)
    out.append(reinterpret_cast<const char*>(e.value.data()), e.value.size());
  else
    out += "\xef\xbf\xbc";
}

// A sequence object's visible text, one element at a time; with `keep`, also
// its elements in order.
struct Sequence {
  bool is_seq = false;
  bool keep = false;
  std::vector<Element> elems;
  std::unordered_map<size_t, Val> set_values;  // by element index, for those with `set`
  WipedString text;  // grows as it is read: each outgrown block is wiped
  bool open = false;
  OpId elem;
  bool elem_live = false;
  Val elem_value;
  bool set = false;  // a live update that is not an increment
  OpId set_id;
  Val set_value;

  void close() {
    if (!open) return;
    if (set)
      append_value(text, set_value);
    else if (elem_live)
      append_value(text, elem_value);
    open = false;
  }
  void insert(const OpId& id, bool live, const Val& value) {
    close();
    open = true;
    elem = id;
    elem_live = live;
    elem_value = value;
    set = false;
    if (keep) elems.push_back(element_of(id, live, value));
  }
  // `n` live insertions of string values of `len` bytes each, ids `step`
  // apart, the last left open as the current element whose id is `last_id`.
  void insert_run(uint64_t n, const uint8_t* values, size_t len, const OpId& last_id, uint64_t step) {
    close();
    if (keep) {
      for (uint64_t k = 0; k < n; ++k)
        elems.push_back(element_of(OpId{last_id.ctr - (n - 1 - k) * step, last_id.actor}, true,
                                   Val{kSet, kString, ByteView(values + k * len, len)}));
    }
    text.append(reinterpret_cast<const char*>(values), (n - 1) * len);
    open = true;
    elem = last_id;
    elem_live = true;
    elem_value = Val{kSet, kString, ByteView(values + (n - 1) * len, len)};
    set = false;
  }
  void update(const OpId& id, bool live, const Val& value) {
    if (keep && live) elems.back().updated = true;
    if (!live || value.action == kInc || (set && !later(id, set_id))) return;
    set = true;
    set_id = id;
    set_value = value;
    if (keep) {
      elems.back().set = true;
      set_values[elems.size() - 1] = value;
    }
  }
};

Result<std::string, CrdtError> loaded_text(ByteView data) {
  Document doc = TRY(Document::load(data));
  return doc.text();
}

// What the pass over a document chunk finds.
struct DocumentText {
  std::vector<ByteView> actors;  // sorted
  std::unordered_map<OpId, Sequence, OpIdHash> objects;
  bool have_text_op = false;
  OpId text_op;
  uint64_t text_action = kSet;
  std::vector<uint64_t> max_ctr;  // with `keep`: the highest op counter of each actor
  Columns ocols;                  // the values above are views into these (or into the chunk)
};

// Reads the op columns of a document chunk's contents. With `keep`, every
// sequence object also keeps its elements.
Result<void, CrdtError> read_document(ByteView contents, bool keep, DocumentText& out) {
  Reader r(contents);
  const uint64_t nactors = TRY(r.uleb());
  if (nactors > r.remaining()) return std::unexpected(CrdtError::Truncated);
  ByteView prev_actor;
  for (uint64_t i = 0; i < nactors; ++i) {
    ByteView a = TRY(r.prefixed());
    if (a.size() > kMaxActorLength) return std::unexpected(CrdtError::TooLarge);
    if (i > 0 && !std::lexicographical_compare(prev_actor.begin(), prev_actor.end(), a.begin(), a.end()))
      return std::unexpected(CrdtError::BadChunk);
    prev_actor = a;
    out.actors.push_back(a);
  }
  if (keep) out.max_ctr.assign(static_cast<size_t>(nactors), 0);
  const auto named = [&](const OpId& id) {
    if (keep && id.ctr > out.max_ctr[id.actor]) out.max_ctr[id.actor] = id.ctr;
  };
  const uint64_t nheads = TRY(r.uleb());
  if (nheads > r.remaining() / 32) return std::unexpected(CrdtError::Truncated);
  TRY_VOID(r.bytes(static_cast<size_t>(nheads) * 32));
  Columns ccols = TRY(Columns::read_meta(r));
  out.ocols = TRY(Columns::read_meta(r));
  Columns& ocols = out.ocols;
  size_t budget = kMaxInflated;
  TRY_VOID(ccols.read_data(r, true, budget));
  TRY_VOID(ocols.read_data(r, true, budget));
  const size_t max_rows =
      std::min<size_t>(size_t(1) << 26, 65536 + 1024 * contents.size() + 64 * (kMaxInflated - budget));
  const auto bad = [] { return std::unexpected(CrdtError::BadColumn); };

  Rle<uint64_t> obj_actor(ocols.get(col::kObjActor)), obj_ctr(ocols.get(col::kObjCtr)),
      key_actor(ocols.get(col::kKeyActor)), id_actor(ocols.get(col::kIdActor)), action(ocols.get(col::kAction)),
      val_meta(ocols.get(col::kValMeta)), succ_group(ocols.get(col::kSuccGroup)),
      succ_actor(ocols.get(col::kSuccActor));
  Delta key_ctr(ocols.get(col::kKeyCtr)), id_ctr(ocols.get(col::kIdCtr)), succ_ctr(ocols.get(col::kSuccCtr));
  Rle<ByteView> key_str(ocols.get(col::kKeyStr));
  Bools insert_col(ocols.get(col::kInsert));
  Cursor val(ocols.get(col::kVal));

  // Every object made so far; the root map is OpId{}.
  auto& objects = out.objects;
  objects.emplace(OpId{}, Sequence{});
  bool& have_text_op = out.have_text_op;
  OpId& text_op = out.text_op;
  uint64_t& text_action = out.text_action;
  Sequence* last = nullptr;
  OpId last_id;
  size_t rows = 0;
  static constexpr std::string_view kTextKey = "text";
  // Typed text is a long stretch of rows that each insert one character
  // after the one before, live, in the same text object: every column is in
  // a run there, and the values lie back to back in the value column. Such
  // stretches are taken whole; the rows they stand for are valid as they are.
  auto insert_run = [&]() -> uint64_t {
    if (!last || !last->is_seq || last_id.ctr == 0) return 0;
    uint64_t n = std::min({obj_actor.run_left(), obj_ctr.run_left(), key_actor.run_left(), key_ctr.run_left(),
                           key_str.null_left(), id_actor.run_left(), id_ctr.run_left(), insert_col.true_left(),
                           action.run_left(), val_meta.run_left()});
    const uint64_t live_left = succ_group.null_left() ? succ_group.null_left()
                               : succ_group.run_value() == 0 ? succ_group.run_left()
                                                              : 0;
    n = std::min(n, live_left);
    if (n < 2 || n > max_rows - rows) return 0;
    if (obj_actor.run_value() != last_id.actor || obj_ctr.run_value() != last_id.ctr) return 0;
    if (key_actor.run_value() >= nactors || id_actor.run_value() >= nactors) return 0;
    if (action.run_value() != kSet || (val_meta.run_value() & 0x0f) != kString) return 0;
    const int64_t d = id_ctr.run_delta();
    if (d < 1 || static_cast<uint64_t>(d) > (UINT64_MAX - id_ctr.last()) / n) return 0;
    const uint64_t len = val_meta.run_value() >> 4;
    if (len > val.remaining() / n) return 0;
    return n;
  };
  while (!action.done()) {
    if (const uint64_t n = insert_run()) {
      const size_t len = static_cast<size_t>(val_meta.run_value() >> 4);
      const uint8_t* values = val.at();
      ByteView skipped;
      val.take(n * len, skipped);
      obj_actor.skip(n);
      obj_ctr.skip(n);
      key_actor.skip(n);
      key_ctr.skip(n);
      if (!key_str.done()) key_str.skip(n);
      id_actor.skip(n);
      id_ctr.skip(n);
      insert_col.skip(n);
      action.skip(n);
      val_meta.skip(n);
      if (!succ_group.done()) succ_group.skip(n);
      rows += n;
      const OpId last_id{id_ctr.last(), static_cast<uint32_t>(id_actor.run_value())};
      named(last_id);
      last->insert_run(n, values, len, last_id, static_cast<uint64_t>(id_ctr.run_delta()));
      continue;
    }
    if (++rows > max_rows) return std::unexpected(CrdtError::TooLarge);
    uint64_t a = 0, c = 0;
    bool a_null = true, c_null = true;
    if (!obj_actor.next_or_null(a, a_null) || !obj_ctr.next_or_null(c, c_null)) return bad();
    if (a_null != c_null || (!c_null && c == 0)) return bad();
    OpId obj;
    if (!c_null) {
      if (a >= nactors) return bad();
      obj = {c, static_cast<uint32_t>(a)};
    }
    ByteView key;
    bool key_null = true, kc_null = true;
    OpId elem;
    if (!key_actor.next_or_null(a, a_null) || !key_ctr.next_or_null(c, kc_null) ||
        !key_str.next_or_null(key, key_null))
      return bad();
    if (key_null) {
      if (kc_null) return bad();
      if (c != 0) {
        if (a_null || a >= nactors) return bad();
        elem = {c, static_cast<uint32_t>(a)};
      }
    }
    if (!id_actor.next_or_null(a, a_null) || !id_ctr.next_or_null(c, c_null)) return bad();
    if (c_null || c == 0 || a_null || a >= nactors) return bad();
    const OpId id{c, static_cast<uint32_t>(a)};
    named(id);
    bool ins = false;
    if (!insert_col.done() && !insert_col.next(ins)) return bad();
    Val value;
    if (!action.next(value.action, a_null) || a_null || value.action == kDel) return bad();
    uint64_t meta = 0;
    if (!val_meta.next_or_null(meta, a_null)) return bad();
    if (!a_null) {
      value.type = static_cast<uint8_t>(meta & 0x0f);
      if (!val.take(static_cast<size_t>(std::min<uint64_t>(meta >> 4, SIZE_MAX)), value.raw)) return bad();
    }
    uint64_t ns = 0;
    if (!succ_group.next_or_null(ns, a_null)) return bad();
    if (a_null) ns = 0;
    if (ns > max_rows) return std::unexpected(CrdtError::TooLarge);
    for (uint64_t i = 0; i < ns; ++i) {
      if (!succ_actor.next(a, a_null) || !succ_ctr.next(c, c_null)) return bad();
      if (c_null || c == 0 || a_null || a >= nactors) return bad();
      named(OpId{c, static_cast<uint32_t>(a)});
    }
    const bool live = ns == 0;

    if (!last || !(last_id == obj)) {
      auto it = objects.find(obj);
      if (it == objects.end()) return std::unexpected(CrdtError::BadChunk);
      last = &it->second;
      last_id = obj;
    }
    if (!last->is_seq) {
      if (key_null || ins) return std::unexpected(CrdtError::BadChunk);
      const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
      if (obj.ctr == 0 && k == kTextKey && live && (!have_text_op || later(id, text_op))) {
        have_text_op = true;
        text_op = id;
        text_action = value.action;
      }
    } else {
      if (!key_null) return std::unexpected(CrdtError::BadChunk);
      if (ins) {
        last->insert(id, live, value);
      } else {
        if (!last->open || !(last->elem == elem)) return std::unexpected(CrdtError::BadChunk);
        last->update(id, live, value);
      }
    }
    if (is_make(value.action)) {
      Sequence made;
      made.is_seq = value.action != kMakeMap;
      made.keep = keep && made.is_seq;
      if (made.keep) made.elems.reserve(std::min<size_t>(contents.size(), max_rows));
      if (!objects.emplace(id, std::move(made)).second) return std::unexpected(CrdtError::BadChunk);
    }
  }
  if (!obj_actor.done() || !obj_ctr.done() || !key_actor.done() || !key_ctr.done() || !key_str.done() ||
      !id_actor.done() || !id_ctr.done() || !insert_col.done() || !val_meta.done() || !val.done() ||
      !succ_group.done() || !succ_actor.done() || !succ_ctr.done())
    return bad();
  return {};
}

Result<std::string, CrdtError> text_of(DocumentText& d) {
  if (!d.have_text_op || d.text_action != kMakeText) return std::unexpected(CrdtError::NoTextObject);
  Sequence& text = d.objects.at(d.text_op);
  text.close();
  return std::string(text.text);
}

bool actor_less(ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

// The text of a document chunk followed by change chunks, the form an
// incremental note update leaves: the document's text elements kept, then
// each change's ops applied to them as Document::apply_change places them.
// Changes that only insert into and delete from the text object are taken;
// anything else (another object, a map key, updates of elements, a change
// already held) answers nothing, and the caller loads the whole document.
// As for a lone document chunk, hashes and dependencies are not checked.
std::optional<std::string> appended_text(ByteView document, Reader& rest) {
  DocumentText d;
  if (!read_document(document, true, d) || !d.have_text_op || d.text_action != kMakeText) return std::nullopt;
  Sequence& seq = d.objects.at(d.text_op);
  std::vector<Element>& nodes = seq.elems;
  std::vector<ByteView> actors = d.actors;
  const size_t doc_actors = actors.size();
  std::vector<uint64_t> max_ctr = std::move(d.max_ctr);
  const auto intern = [&](ByteView a) -> uint32_t {
    auto it = std::lower_bound(actors.begin(), actors.begin() + static_cast<long>(doc_actors), a, actor_less);
    if (it != actors.begin() + static_cast<long>(doc_actors) && std::equal(a.begin(), a.end(), it->begin(), it->end()))
      return static_cast<uint32_t>(it - actors.begin());
    for (size_t i = doc_actors; i < actors.size(); ++i)
      if (std::equal(a.begin(), a.end(), actors[i].begin(), actors[i].end())) return static_cast<uint32_t>(i);
    actors.push_back(a);
    max_ctr.push_back(0);
    return static_cast<uint32_t>(actors.size() - 1);
  };
  const auto later_id = [&](const OpId& a, const OpId& b) {
    return a.ctr != b.ctr ? a.ctr > b.ctr : actor_less(actors[b.actor], actors[a.actor]);
  };
  // The elements as a list: slot 0 is the head, slot i + 1 is nodes[i];
  // links[s] is the slot after s, 0 at the end.
  std::vector<uint32_t> links(nodes.size() + 1);
  for (size_t i = 0; i < nodes.size(); ++i) links[i] = static_cast<uint32_t>(i + 1);
  links[nodes.size()] = 0;
  // The document's elements by id (sorted: they come mostly in id order
  // already), and those the changes add.
  std::vector<std::pair<OpId, uint32_t>> by_id;
  by_id.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) by_id.emplace_back(nodes[i].id, static_cast<uint32_t>(i));
  const auto id_less = [](const std::pair<OpId, uint32_t>& a, const std::pair<OpId, uint32_t>& b) {
    return a.first.ctr != b.first.ctr ? a.first.ctr < b.first.ctr : a.first.actor < b.first.actor;
  };
  // Most documents hold their elements in id order already: a check costs
  // less than sorting them again.
  if (!std::is_sorted(by_id.begin(), by_id.end(), id_less)) std::sort(by_id.begin(), by_id.end(), id_less);
  for (size_t i = 1; i < by_id.size(); ++i)
    if (by_id[i - 1].first == by_id[i].first) return std::nullopt;
  std::unordered_map<OpId, uint32_t, OpIdHash> added;
  const auto find = [&](const OpId& id) -> std::optional<uint32_t> {
    auto it = std::lower_bound(by_id.begin(), by_id.end(), std::pair<OpId, uint32_t>{id, 0}, id_less);
    if (it != by_id.end() && it->first == id) return it->second;
    if (auto a = added.find(id); a != added.end()) return a->second;
    return std::nullopt;
  };

  std::deque<ParsedChange> changes;  // the inserted values are views into these
  while (!rest.done()) {
    auto raw = read_chunk(rest);
    if (!raw || raw->type != kChangeChunk) return std::nullopt;
    auto parsed = parse_change(*raw, false);
    if (!parsed) return std::nullopt;
    const ParsedChange& c = changes.emplace_back(std::move(*parsed));
    if (c.actors.empty() || c.actors.size() > (size_t(1) << 20)) return std::nullopt;
    std::vector<uint32_t> amap;
    amap.reserve(c.actors.size());
    for (const Bytes& a : c.actors) amap.push_back(intern(ByteView(a.data(), a.size())));
    const uint32_t self = amap[0];
    if (c.header.start_op <= max_ctr[self] || c.header.start_op > UINT64_MAX - c.ops.size()) return std::nullopt;
    const auto remap = [&](OpId id) -> std::optional<OpId> {
      if (id.ctr == 0) return id;
      if (id.actor >= amap.size()) return std::nullopt;
      id.actor = amap[id.actor];
      return id;
    };
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const ChangeOp& op = c.ops[i];
      const OpId id{c.header.start_op + i, self};
      const auto obj = remap(op.obj);
      const auto elem = remap(op.elem);
      if (!obj || !elem || !(*obj == d.text_op) || op.key) return std::nullopt;
      if (op.insert) {
        if (op.action != kSet || !op.pred.empty() || nodes.size() >= UINT32_MAX - 1) return std::nullopt;
        uint32_t prev = 0;
        if (elem->ctr != 0) {
          const auto at = find(*elem);
          if (!at) return std::nullopt;
          prev = *at + 1;
        }
        while (links[prev] != 0 && later_id(nodes[links[prev] - 1].id, id)) prev = links[prev];
        if (find(id) || !added.emplace(id, static_cast<uint32_t>(nodes.size())).second) return std::nullopt;
        const auto* raw_value = reinterpret_cast<const uint8_t*>(op.value.raw.data());
        nodes.push_back(element_of(id, true, Val{kSet, op.value.type, ByteView(raw_value, op.value.raw.size())}));
        links.push_back(links[prev]);
        links[prev] = static_cast<uint32_t>(nodes.size());
      } else {
        if (op.action != kDel || elem->ctr == 0 || op.pred.size() != 1) return std::nullopt;
        const auto at = find(*elem);
        if (!at) return std::nullopt;
        Element& e = nodes[*at];
        const auto pred = remap(op.pred[0]);
        if (e.updated || !pred || !(*pred == e.id)) return std::nullopt;
        e.live = false;
      }
    }
    if (!c.ops.empty()) max_ctr[self] = c.header.start_op + c.ops.size() - 1;
  }
  WipedString text;
  for (uint32_t s = links[0]; s != 0; s = links[s]) {
    const Element& e = nodes[s - 1];
    if (e.set)
      append_value(text, seq.set_values.at(s - 1));
    else if (e.live)
      append_element(text, e);
  }
  return std::string(text);
}

}  // namespace

Result<std::string, CrdtError> saved_document_text(ByteView data) {
  if (data.empty()) return std::unexpected(CrdtError::Truncated);
  Reader outer(data);
  auto first = read_chunk(outer);
  if (!first || first->type != kDocumentChunk) return loaded_text(data);
  if (!outer.done()) {
    if (auto text = appended_text(first->contents, outer)) return std::move(*text);
    return loaded_text(data);
  }
  DocumentText d;
  TRY_VOID(read_document(first->contents, false, d));
  return text_of(d);
}

std::optional<std::string> appended_document_text(ByteView data) {
  Reader outer(data);
  auto first = read_chunk(outer);
  if (!first || first->type != kDocumentChunk || outer.done()) return std::nullopt;
  return appended_text(first->contents, outer);
}

}  // namespace zuvo::crdt
