// Normalising and composing splice lists.
#include "core/plugins/live/splices.h"

#include <algorithm>
#include <limits>

#include "protocol/utf8.h"

namespace zuvo::live {
namespace {

using Units = std::u16string;
// Works on splices, each replacing the range from..to of an older text, in UTF-16 units, with
// inserted text. diff_lines derives a list from two texts, transform_splices carries one list over
// a concurrent one, compose_splice_lists folds two successive lists into one, and apply_splices
// yields the text. Composing and transforming first normalise their input to ascending, disjoint
// ranges. Lines and characters are compared on UTF-8 text, so the diff keeps byte and unit offsets
// side by side.
constexpr uint64_t kOpen = std::numeric_limits<uint64_t>::max();

// A run of the older base text (end kOpen: to the end of the text), or
// inserted units.
struct Piece {
  bool keep = true;
  uint64_t start = 0;
  uint64_t end = kOpen;
  Units units;
};
Piece keep(uint64_t start, uint64_t end) { return Piece{true, start, end, {}}; }
Piece insert(Units u) { return Piece{false, 0, 0, std::move(u)}; }

// Ill-formed UTF-8 counts as U+FFFD, one unit a byte.
Units to_units(const std::string& s) {
  Units out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    size_t n = utf8_decode(s, i, cp);
    // Zero means no character could be decoded; stepping one byte keeps the loop moving.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// An unpaired surrogate becomes U+FFFD.
std::string from_units(const Units& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// The pieces of the intermediate text that fall in [from, to) (to = kOpen:
// to the end).
void slice(const std::vector<Piece>& pieces, uint64_t from, uint64_t to, std::vector<Piece>& out) {
  // Offset in the intermediate text where the current piece begins; p.start, by contrast, counts
  // in the older base.
  uint64_t h = 0;
  for (const auto& p : pieces) {
    if (to != kOpen && h >= to) break;
    if (p.keep) {
      const bool open = p.end == kOpen;
      const uint64_t piece_end = open ? kOpen : h + (p.end - p.start);
      // The overlap of the piece with the wanted range. For a kept run 10..20 at h = 5 and a range
      // 7..9, the result is base 12..14.
      const uint64_t e = std::max(from, h), f = std::min(to, piece_end);
      if (open && to == kOpen) out.push_back(keep(p.start + (e - h), kOpen));
      else if (e < f) out.push_back(keep(p.start + (e - h), p.start + (f - h)));
      if (open) break;
      h = piece_end;
    } else {
      const uint64_t piece_end = h + p.units.size();
      const uint64_t e = std::max(from, h), f = std::min(to, piece_end);
      if (e < f)
        out.push_back(insert(p.units.substr(static_cast<size_t>(e - h), static_cast<size_t>(f - e))));
      h = piece_end;
    }
  }
}

}  // namespace

std::vector<RemoteSplice> normalize_splices(const std::vector<RemoteSplice>& list) {
  std::vector<RemoteSplice> out = list;
  // Stable, so insertions at the same position keep their given order.
  std::stable_sort(out.begin(), out.end(), [](const RemoteSplice& a, const RemoteSplice& b) { return a.from < b.from; });
  uint64_t floor = 0;
  for (auto& s : out) {
    // An overlap is cut from the later splice: 0..5 and 3..8 become 0..5 and 5..8. A splice wholly
    // covered shrinks to an empty range but keeps its insertion.
    s.from = std::max(s.from, floor);
    s.to = std::max(s.to, s.from);
    floor = s.to;
  }
  return out;
}

std::vector<RemoteSplice> compose_splice_lists(const std::vector<RemoteSplice>& older,
                                               const std::vector<RemoteSplice>& newer) {
  // The text after `older`, written as runs of the base and inserted units. `newer` counts its
  // offsets in this text.
  std::vector<Piece> mid;
  uint64_t cursor = 0;
  for (const auto& s : normalize_splices(older)) {
    mid.push_back(keep(cursor, s.from));
    mid.push_back(insert(to_units(s.insert)));
    cursor = s.to;
  }
  mid.push_back(keep(cursor, kOpen));

  std::vector<Piece> pieces;
  uint64_t c = 0;
  for (const auto& s : normalize_splices(newer)) {
    slice(mid, c, s.from, pieces);
    pieces.push_back(insert(to_units(s.insert)));
    // Skipping to s.to drops whatever lies in the replaced range, be it base text or text that
    // `older` inserted.
    c = s.to;
  }
  slice(mid, c, kOpen, pieces);

  std::vector<RemoteSplice> out;
  uint64_t at = 0;
  // Stays in UTF-16 until a splice is emitted, so surrogate halves from adjoining pieces join
  // again; converted apart, each would become U+FFFD.
  Units buffer;
  for (const auto& p : pieces) {
    if (!p.keep) {
      buffer += p.units;
      continue;
    }
    if (p.end != kOpen && p.end <= p.start) continue;
    // Base text between `at` and the next kept run was deleted. Older {2,2,"ab"} and newer
    // {3,4,"X"} leave "aX" in the buffer before the run at 2, giving the single splice {2,2,"aX"}.
    if (at < p.start || !buffer.empty()) {
      out.push_back(RemoteSplice{at, p.start, from_units(buffer)});
      buffer.clear();
    }
    if (p.end == kOpen) return out;
    at = p.end;
  }
  // The walk always ends at the open Keep; text inserted past it still counts.
  if (!buffer.empty()) out.push_back(RemoteSplice{at, at, from_units(buffer)});
  return out;
}

uint64_t utf16_length(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Continuation bytes add nothing; the lead byte counts for the whole character, with two units
    // for a four-byte one. This relies on well-formed UTF-8.
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

namespace {

// Lines keep their newline, so a last line "a" differs from "a\n" and the line sizes add up to the
// text's size. The views borrow from t.
std::vector<std::string_view> cut_lines(std::string_view t) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < t.size()) {
    size_t end = t.find('\n', at);
    end = end == std::string_view::npos ? t.size() : end + 1;
    out.push_back(t.substr(at, end - at));
    at = end;
  }
  return out;
}

// Equal leading lines (p) and trailing lines (q, never into the prefix).
std::pair<size_t, size_t> trim(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t q = 0;
  while (q < a.size() - p && q < b.size() - p && a[a.size() - 1 - q] == b[b.size() - 1 - q]) ++q;
  return {p, q};
}

bool cells_fit(size_t n, size_t m) {
  // The product is taken in 128 bits so that it cannot wrap before the comparison.
  const unsigned __int128 cells = static_cast<unsigned __int128>(n + 1) * (m + 1);
  return n + 1 != 0 && m + 1 != 0 && cells < kDiffCellBudget;
}

// Old lines a..b replaced by new lines c..d, ends excluded, counted from the end of the common
// prefix.
struct Hunk {
  size_t a, b, c, d;
};

struct Char {
  char32_t cp;
  // Length in the source, which cp alone doesn't tell: an ill-formed byte reads as U+FFFD but
  // takes one byte, not three.
  uint32_t bytes;
};

std::vector<Char> chars(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back({cp, static_cast<uint32_t>(n)});
    i += n;
  }
  return out;
}

uint64_t units_of(const std::vector<Char>& cs, size_t from, size_t to) {
  uint64_t n = 0;
  for (size_t i = from; i < to; ++i) n += cs[i].cp >= 0x10000 ? 2 : 1;
  return n;
}

}  // namespace

std::string apply_splices(std::string_view text, const std::vector<RemoteSplice>& splices) {
  const Units src = to_units(std::string(text));
  const uint64_t n = src.size();
  Units out;
  out.reserve(src.size());
  uint64_t cursor = 0;
  for (const auto& s : splices) {
    // Ranges are clamped to the text and to what is already consumed, so a splice past the end
    // appends its insertion there.
    const uint64_t start = std::min(std::max(s.from, cursor), n);
    const uint64_t end = std::min(std::max(s.to, start), n);
    out.append(src, static_cast<size_t>(cursor), static_cast<size_t>(start - cursor));
    out += to_units(s.insert);
    cursor = end;
  }
  out.append(src, static_cast<size_t>(cursor), std::string::npos);
  return from_units(out);
}

// Needs ascending, disjoint splices. A position at an insertion moves behind it, and one inside a
// replaced range goes to the end of the replacement: with {2,5,"xy"}, 3 becomes 4 and 6 becomes 5.
uint64_t map_position(const std::vector<RemoteSplice>& remote, uint64_t p) {
  int64_t delta = 0;
  for (const auto& r : remote) {
    if (p < r.from) break;
    const auto inserted = static_cast<int64_t>(utf16_length(r.insert));
    if (p < r.to) return static_cast<uint64_t>(static_cast<int64_t>(r.from) + delta + inserted);
    delta += inserted - static_cast<int64_t>(r.to - r.from);
  }
  return static_cast<uint64_t>(static_cast<int64_t>(p) + delta);
}

std::vector<RemoteSplice> transform_splices(const std::vector<RemoteSplice>& local,
                                            const std::vector<RemoteSplice>& remote) {
  const auto l = normalize_splices(local), r = normalize_splices(remote);
  std::vector<RemoteSplice> out;
  for (const auto& s : l) {
    // The parts of the local range that the remote side left standing; only these are still there
    // to delete.
    std::vector<std::pair<uint64_t, uint64_t>> fragments;
    uint64_t cursor = s.from;
    size_t k = 0;
    while (cursor < s.to) {
      while (k < r.size() && r[k].to <= cursor) ++k;
      if (k == r.size() || r[k].from >= s.to) {
        fragments.emplace_back(cursor, s.to);
        break;
      }
      if (r[k].from > cursor) fragments.emplace_back(cursor, r[k].from);
      cursor = r[k].to;
    }
    // Either a pure insertion or a range the remote side deleted entirely. The local insertion
    // survives as an empty-range splice, and a mere deletion vanishes.
    if (fragments.empty()) {
      if (!s.insert.empty()) {
        const uint64_t p = map_position(r, s.from);
        out.push_back({p, p, s.insert});
      }
      continue;
    }
    for (size_t i = 0; i < fragments.size(); ++i) {
      const auto [a, b] = fragments[i];
      const uint64_t p = map_position(r, a);
      // Only the first fragment carries the insertion, or it would appear several times. Local
      // {2,8,"L"} over remote {4,6,"R"} gives {2,4,"L"} and {5,7,""}, so "R" is kept.
      out.push_back({p, p + (b - a), i == 0 ? s.insert : std::string()});
    }
  }
  return out;
}

std::vector<RemoteSplice> diff_lines(std::string_view before, std::string_view after) {
  if (before == after) return {};
  const auto ol = cut_lines(before), nl = cut_lines(after);
  const auto [p, q] = trim(ol, nl);
  const size_t n = ol.size() - p - q, m = nl.size() - p - q;
  // Byte and UTF-16 offsets where each old line begins.
  std::vector<size_t> byte_at(ol.size() + 1, 0);
  // The extra last entry is the end of the text, needed by a hunk that appends after the last
  // line.
  std::vector<uint64_t> unit_at(ol.size() + 1, 0);
  for (size_t i = 0; i < ol.size(); ++i) {
    byte_at[i + 1] = byte_at[i] + ol[i].size();
    unit_at[i + 1] = unit_at[i] + utf16_length(ol[i]);
  }
  std::vector<size_t> new_at(nl.size() + 1, 0);
  for (size_t i = 0; i < nl.size(); ++i) new_at[i + 1] = new_at[i] + nl[i].size();
  std::vector<Hunk> hunks;
  if (n == 0 && m == 0) {
  } else if (!cells_fit(n, m)) {
    // Too large for the table: the whole differing middle becomes one hunk, a correct but coarse
    // result.
    hunks.push_back({0, n, 0, m});
  } else {
    const size_t w = m + 1;
    std::vector<uint32_t> cell((n + 1) * w, 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return cell[i * w + j]; };
    // Each cell holds the longest common run of lines, gaps allowed, from old line i and new line
    // j onward. It is filled from the end because a cell needs its right and lower neighbours; the
    // last row and column stay 0.
    for (size_t i = n; i >= 1; --i)
      for (size_t j = m; j >= 1; --j)
        at(i - 1, j - 1) = ol[p + i - 1] == nl[p + j - 1] ? at(i, j) + 1 : std::max(at(i, j - 1), at(i - 1, j));
    size_t i = 0, j = 0, ri = 0, rj = 0;
    while (i < n && j < m) {
      if (ol[p + i] == nl[p + j]) {
        // A matching line closes the hunk pending since the last match, at ri and rj.
        if (ri < i || rj < j) hunks.push_back({ri, i, rj, j});
        ++i, ++j;
        ri = i, rj = j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        // On a tie the old line is passed over first, which makes the choice among equal diffs
        // deterministic.
        ++i;
      } else {
        ++j;
      }
    }
    // Lines left on either side after the walk form the last hunk.
    if (ri < n || rj < m) hunks.push_back({ri, n, rj, m});
  }
  std::vector<RemoteSplice> out;
  for (const auto& h : hunks) {
    const size_t old_from = byte_at[p + h.a], old_to = byte_at[p + h.b];
    const size_t new_from = new_at[p + h.c], new_to = new_at[p + h.d];
    const auto oc = chars(before.substr(old_from, old_to - old_from));
    const auto nc = chars(after.substr(new_from, new_to - new_from));
    // Narrows the hunk to the characters that differ: "cat\n" to "cut\n" becomes {1,2,"u"}.
    // Comparing code points keeps the edges out of surrogate pairs.
    size_t k = 0;
    while (k < oc.size() && k < nc.size() && oc[k].cp == nc[k].cp) ++k;
    // Limited to what the prefix left, so that in "aa" to "a" the single new character isn't
    // matched twice.
    size_t t = 0;
    while (t < oc.size() - k && t < nc.size() - k && oc[oc.size() - 1 - t].cp == nc[nc.size() - 1 - t].cp) ++t;
    size_t ins_from = new_from, ins_to = new_from;
    for (size_t x = 0; x < k; ++x) ins_from += nc[x].bytes;
    for (size_t x = 0; x < nc.size() - t; ++x) ins_to += nc[x].bytes;
    const uint64_t base = unit_at[p + h.a];
    out.push_back({base + units_of(oc, 0, k), base + units_of(oc, 0, oc.size() - t),
                   std::string(after.substr(ins_from, ins_to - ins_from))});
  }
  return out;
}

// Trims as diff_lines does, so true means that diff_lines will use its exact table for these
// texts.
bool diff_within_budget(std::string_view a, std::string_view b) {
  const auto al = cut_lines(a), bl = cut_lines(b);
  const auto [p, q] = trim(al, bl);
  return cells_fit(al.size() - p - q, bl.size() - p - q);
}

// Byte offset just past the closing "---" line, or 0 without closed frontmatter. Both fences must
// match exactly, so "--- " with a trailing space doesn't close it; only the closing one may end
// the text without a newline.
size_t body_offset(std::string_view text) {
  if (text.size() <= 4 || text.substr(0, 4) != "---\n") return 0;
  size_t at = 4;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return text.substr(at) == "---" ? text.size() : 0;
    if (text.substr(at, lf - at) == "---") return lf + 1;
    at = lf + 1;
  }
  return 0;
}

uint64_t body_offset_utf16(std::string_view text) { return utf16_length(text.substr(0, body_offset(text))); }

}  // namespace zuvo::live
