// Normalising and composing splice lists.
#include "core/plugins/live/splices.h"

#include <algorithm>
#include <limits>

#include "protocol/utf8.h"

namespace zuvo::live {
namespace {

using Units = std::u16string;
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
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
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
  uint64_t h = 0;
  for (const auto& p : pieces) {
    if (to != kOpen && h >= to) break;
    if (p.keep) {
      const bool open = p.end == kOpen;
      const uint64_t piece_end = open ? kOpen : h + (p.end - p.start);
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
  std::stable_sort(out.begin(), out.end(), [](const RemoteSplice& a, const RemoteSplice& b) { return a.from < b.from; });
  uint64_t floor = 0;
  for (auto& s : out) {
    s.from = std::max(s.from, floor);
    s.to = std::max(s.to, s.from);
    floor = s.to;
  }
  return out;
}

std::vector<RemoteSplice> compose_splice_lists(const std::vector<RemoteSplice>& older,
                                               const std::vector<RemoteSplice>& newer) {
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
    c = s.to;
  }
  slice(mid, c, kOpen, pieces);

  std::vector<RemoteSplice> out;
  uint64_t at = 0;
  Units buffer;
  for (const auto& p : pieces) {
    if (!p.keep) {
      buffer += p.units;
      continue;
    }
    if (p.end != kOpen && p.end <= p.start) continue;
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
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

std::vector<RemoteSplice> diff_lines(std::string_view before, std::string_view after) {
  if (before == after) return {};
  auto lines = [](std::string_view t) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < t.size()) {
      size_t end = t.find('\n', at);
      end = end == std::string_view::npos ? t.size() : end + 1;
      out.push_back(t.substr(at, end - at));
      at = end;
    }
    return out;
  };
  const auto b = lines(before), a = lines(after);
  size_t p = 0;
  while (p < b.size() && p < a.size() && b[p] == a[p]) ++p;
  size_t q = 0;
  while (q < b.size() - p && q < a.size() - p && b[b.size() - 1 - q] == a[a.size() - 1 - q]) ++q;
  uint64_t from = 0, removed = 0;
  for (size_t i = 0; i < p; ++i) from += utf16_length(b[i]);
  for (size_t i = p; i < b.size() - q; ++i) removed += utf16_length(b[i]);
  std::string added;
  for (size_t i = p; i < a.size() - q; ++i) added += a[i];
  return {RemoteSplice{from, from + removed, std::move(added)}};
}

}  // namespace zuvo::live
