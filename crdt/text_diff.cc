// Grapheme-cluster difference of two code point sequences.
#include "crdt/text_diff.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/secure.h"

namespace zuvo::crdt {

Result<std::u32string, CrdtError> utf8_to_code_points(std::string_view s) {
  // At most one code point a byte: written in place, then cut to length.
  std::u32string out(s.size(), U'\0');
  char32_t* to = out.data();
  size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {  // most of a note's text: one byte, one code point
      *to++ = byte;
      ++i;
      continue;
    }
    const size_t n = utf8_decode(s, i, *to);
    if (n == 0) return std::unexpected(CrdtError::BadUtf8);
    ++to;
    i += n;
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

namespace {

// A UTF-16 copy of note text, made at its full size (growing would leave
// parts of it in freed blocks) and wiped when it goes.
struct WipedUtf16 {
  icu::UnicodeString text;
  explicit WipedUtf16(size_t code_points)
      : text(static_cast<int32_t>(std::min<size_t>(2 * code_points + 1, INT32_MAX)), UChar32(0), 0) {}
  ~WipedUtf16() {
    const int32_t capacity = text.getCapacity();
    if (char16_t* buffer = text.getBuffer(capacity)) {
      secure_wipe(buffer, static_cast<size_t>(capacity) * sizeof(char16_t));
      text.releaseBuffer(0);
    }
  }
};

}  // namespace

Result<std::vector<size_t>, CrdtError> grapheme_boundaries(const std::u32string& text) {
  std::vector<size_t> out{0};
  if (text.empty()) return out;
  // UTF-16 copy with a map from UTF-16 offsets back to code point indices.
  WipedUtf16 copy(text.size());
  icu::UnicodeString& u = copy.text;
  std::vector<size_t> cp_at;  // code point index of each UTF-16 unit
  cp_at.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Lone surrogates cannot come from valid UTF-8, other values are kept.
    u.append(static_cast<UChar32>(c <= 0x10ffff ? c : 0xfffd));
    cp_at.push_back(i);
    if (c >= 0x10000 && c <= 0x10ffff) cp_at.push_back(i);
  }
  cp_at.push_back(text.size());
  // Made once a thread: making one costs more than segmenting a short text.
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  if (!iterator) {
    UErrorCode status = U_ZERO_ERROR;
    iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) iterator.reset();
    if (!iterator) return std::unexpected(CrdtError::Segmentation);
  }
  icu::BreakIterator* it = iterator.get();
  // The iterator shares the text's buffer until it is given another text:
  // an empty one once the walk is done, so the buffer is the copy's alone
  // again and its wipe reaches it in place, not a clone of it.
  struct LetGoOfText {
    icu::BreakIterator* it;
    ~LetGoOfText() {
      static const icu::UnicodeString kNoText;  // outlives every iterator that points at it
      it->setText(kNoText);
    }
  } let_go{it};
  it->setText(u);
  it->first();
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    if (b < 0 || static_cast<size_t>(b) >= cp_at.size()) return std::unexpected(CrdtError::Segmentation);
    size_t cp = cp_at[static_cast<size_t>(b)];
    if (cp > out.back()) out.push_back(cp);
  }
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

namespace {

struct Clusters {
  const std::u32string* text;
  std::vector<size_t> bounds;
  size_t size() const { return bounds.size() - 1; }
  std::u32string_view at(size_t i) const {
    return std::u32string_view(*text).substr(bounds[i], bounds[i + 1] - bounds[i]);
  }
};

// Cluster-index edit: (old start, old end, new start, new end).
struct CE {
  size_t a0, a1, b0, b1;
};

// Drops each stretch of unchanged clusters that is no longer than the
// changes on either side of it, so a rewritten run becomes one deletion
// and one insertion instead of a mix anchored on letters the two texts
// happen to share (the clean-up text-diff libraries call semantic). A
// change with unchanged text on one side only keeps its smallest form.
std::vector<CE> merge_small_equalities(const std::vector<CE>& ces) {
  if (ces.size() < 2) return ces;
  enum Kind : uint8_t { Equal, Delete, Insert };
  struct Op {
    Kind kind;
    size_t a0, a1, b0, b1;
    size_t len() const { return kind == Insert ? b1 - b0 : a1 - a0; }
  };
  std::vector<Op> ops;
  for (size_t i = 0; i < ces.size(); ++i) {
    const CE& e = ces[i];
    if (i > 0) ops.push_back({Equal, ces[i - 1].a1, e.a0, ces[i - 1].b1, e.b0});
    if (e.a1 > e.a0) ops.push_back({Delete, e.a0, e.a1, e.b0, e.b0});
    if (e.b1 > e.b0) ops.push_back({Insert, e.a1, e.a1, e.b0, e.b1});
  }
  std::vector<size_t> equalities;
  std::optional<size_t> last;  // length of the last equality looked at
  size_t ins1 = 0, del1 = 0, ins2 = 0, del2 = 0;
  bool changed = false;
  for (size_t at = 0; at < ops.size(); ++at) {
    if (ops[at].kind == Equal) {
      equalities.push_back(at);
      ins1 = ins2;
      del1 = del2;
      ins2 = del2 = 0;
      last = ops[at].len();
      continue;
    }
    (ops[at].kind == Insert ? ins2 : del2) += ops[at].len();
    if (!last || *last > std::max(ins1, del1) || *last > std::max(ins2, del2)) continue;
    const size_t q = equalities.back();
    const Op eq = ops[q];
    ops[q] = {Insert, eq.a1, eq.a1, eq.b0, eq.b1};
    ops.insert(ops.begin() + static_cast<long>(q), Op{Delete, eq.a0, eq.a1, eq.b0, eq.b0});
    equalities.pop_back();
    if (!equalities.empty()) equalities.pop_back();
    ins1 = del1 = ins2 = del2 = 0;
    last.reset();
    changed = true;
    if (equalities.empty()) {
      at = static_cast<size_t>(-1);  // looks again from the start
    } else {
      at = equalities.back();
      equalities.pop_back();
      --at;  // the equality is pushed again on the next step
    }
  }
  if (!changed) return ces;
  std::vector<CE> out;
  bool open = false;
  for (const Op& o : ops) {
    if (o.kind == Equal) {
      open = false;
      continue;
    }
    if (!open) {
      out.push_back({o.a0, o.a1, o.b0, o.b1});
      open = true;
      continue;
    }
    CE& e = out.back();
    e.a0 = std::min(e.a0, o.a0);
    e.a1 = std::max(e.a1, o.a1);
    e.b0 = std::min(e.b0, o.b0);
    e.b1 = std::max(e.b1, o.b1);
  }
  return out;
}

bool ends_line(std::u32string_view cluster) { return !cluster.empty() && cluster.back() == U'\n'; }

// A deletion or an insertion of whole lines can often be written at more
// than one place: taking "x 5\n" out of "x 8\nx 5\nx 10\n", the common
// prefix read first makes it "5\nx ", letters of the next line. Two devices
// that take out (or add beside) the same line of texts that differ around
// it would then pick different characters, and the merge of both would
// take letters of a neighbouring line with it. Each one-sided edit that can
// stand as whole lines is moved there (the first such place), so every
// device writes the same line as the same edit.
void align_to_lines(std::vector<CE>& ces, const Clusters& a, const Clusters& b) {
  for (size_t i = 0; i < ces.size(); ++i) {
    CE& e = ces[i];
    const bool del = e.a1 > e.a0 && e.b1 == e.b0;
    const bool ins = e.b1 > e.b0 && e.a1 == e.a0;
    if (!del && !ins) continue;
    const Clusters& t = del ? a : b;
    const size_t s = del ? e.a0 : e.b0, len = del ? e.a1 - e.a0 : e.b1 - e.b0;
    // The unchanged clusters on either side, up to the neighbouring edits.
    const size_t left = std::min(e.a0 - (i ? ces[i - 1].a1 : 0), e.b0 - (i ? ces[i - 1].b1 : 0));
    const size_t right =
        std::min((i + 1 < ces.size() ? ces[i + 1].a0 : a.size()) - e.a1, (i + 1 < ces.size() ? ces[i + 1].b0 : b.size()) - e.b1);
    size_t lo = 0, hi = 0;
    while (lo < left && t.at(s - 1 - lo) == t.at(s + len - 1 - lo)) ++lo;
    while (hi < right && t.at(s + hi) == t.at(s + len + hi)) ++hi;
    for (size_t p = s - lo; p <= s + hi; ++p) {
      if ((p == 0 || ends_line(t.at(p - 1))) && ends_line(t.at(p + len - 1))) {
        e.a0 = e.a0 + p - s;
        e.a1 = e.a1 + p - s;
        e.b0 = e.b0 + p - s;
        e.b1 = e.b1 + p - s;
        break;
      }
    }
  }
}

}  // namespace

Result<std::vector<TextEdit>, CrdtError> diff_graphemes(const std::u32string& old_text,
                                                        const std::u32string& new_text,
                                                        size_t max_distance) {
  Clusters a{&old_text, TRY(grapheme_boundaries(old_text))};
  Clusters b{&new_text, TRY(grapheme_boundaries(new_text))};
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a.at(pre) == b.at(pre)) ++pre;
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a.at(a.size() - 1 - suf) == b.at(b.size() - 1 - suf))
    ++suf;
  const long n = static_cast<long>(a.size() - pre - suf);
  const long m = static_cast<long>(b.size() - pre - suf);
  std::vector<CE> ces;
  auto eq = [&](long x, long y) { return a.at(pre + x) == b.at(pre + y); };
  if (n == 0 && m == 0) return std::vector<TextEdit>{};
  bool whole = n == 0 || m == 0;
  if (!whole) {
    const long maxd = std::min<long>(n + m, static_cast<long>(max_distance));
    std::vector<long> v(2 * static_cast<size_t>(maxd) + 3, 0);
    const long off = maxd + 1;
    std::vector<std::vector<long>> trace;
    long found = -1;
    for (long d = 0; d <= maxd && found < 0; ++d) {
      trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1]
                                                                           : v[off + k - 1] + 1;
        long y = x - k;
        while (x < n && y < m && eq(x, y)) ++x, ++y;
        v[off + k] = x;
        if (x >= n && y >= m) {
          found = d;
          break;
        }
      }
    }
    if (found < 0) {
      whole = true;
    } else {
      // Walk back from (n, m) collecting single-cluster steps.
      struct Step {
        bool del;
        long x, y;
      };
      std::vector<Step> steps;
      long x = n, y = m;
      for (long d = found; d > 0; --d) {
        const std::vector<long>& tv = trace[static_cast<size_t>(d)];
        auto V = [&](long k) { return tv[static_cast<size_t>(k + d)]; };
        long k = x - y;
        long pk = (k == -d || (k != d && V(k - 1) < V(k + 1))) ? k + 1 : k - 1;
        long px = V(pk), py = px - pk;
        while (x > px && y > py) --x, --y;
        if (pk == k + 1)
          steps.push_back({false, px, py});  // insert new[py]
        else
          steps.push_back({true, px, py});  // delete old[px]
        x = px;
        y = py;
      }
      std::reverse(steps.begin(), steps.end());
      for (const Step& s : steps) {
        size_t ax = pre + static_cast<size_t>(s.x), by = pre + static_cast<size_t>(s.y);
        CE e = s.del ? CE{ax, ax + 1, by, by} : CE{ax, ax, by, by + 1};
        if (!ces.empty() && ces.back().a1 == e.a0 && ces.back().b1 == e.b0) {
          ces.back().a1 = e.a1;
          ces.back().b1 = e.b1;
        } else {
          ces.push_back(e);
        }
      }
    }
  }
  if (!whole) ces = merge_small_equalities(ces);
  if (whole) {
    ces.clear();
    ces.push_back({pre, pre + static_cast<size_t>(n), pre, pre + static_cast<size_t>(m)});
  }
  align_to_lines(ces, a, b);
  std::vector<TextEdit> out;
  for (const CE& e : ces) {
    TextEdit t;
    t.old_pos = a.bounds[e.a0];
    t.old_len = a.bounds[e.a1] - t.old_pos;
    t.new_pos = b.bounds[e.b0];
    t.new_len = b.bounds[e.b1] - t.new_pos;
    out.push_back(t);
  }
  return out;
}

}  // namespace zuvo::crdt
