// Remote splices waiting for an editor: composing the waiting list with a
// newer one must give the same text as applying the two in turn.
#include <gtest/gtest.h>

#include <random>

#include "core/plugins/live/splices.h"

namespace zuvo::live {
namespace {

using List = std::vector<RemoteSplice>;

std::u16string units(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      cp = ((c & 7) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), n = 4;
    } else if (c >= 0xE0) {
      cp = ((c & 15) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), n = 3;
    } else if (c >= 0xC0) {
      cp = ((c & 31) << 6) | (s[i + 1] & 0x3F), n = 2;
    }
    i += n;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// What an editor does with a list: the normalised splices, left to right.
std::u16string apply_list(const std::u16string& text, const List& list) {
  std::u16string out;
  size_t at = 0;
  for (const auto& s : normalize_splices(list)) {
    size_t from = std::min<size_t>(s.from, text.size()), to = std::min<size_t>(s.to, text.size());
    if (from > at) out.append(text, at, from - at);
    out += units(s.insert);
    at = std::max(at, to);
  }
  if (at < text.size()) out.append(text, at, std::string::npos);
  return out;
}

TEST(Splices, ComposeTheCasesThatMatter) {
  // abc -> aXc -> aXY.
  EXPECT_EQ(compose_splice_lists({{1, 2, "X"}}, {{2, 3, "Y"}}), (List{{1, 3, "XY"}}));
  // An insert taken back again leaves nothing.
  EXPECT_TRUE(compose_splice_lists({{1, 1, "X"}}, {{1, 2, ""}}).empty());
  // An empty newer list leaves the waiting one as it is (normalised).
  EXPECT_EQ(compose_splice_lists({{3, 4, "b"}, {0, 1, "a"}}, {}), (List{{0, 1, "a"}, {3, 4, "b"}}));
  // A newer edit that spans the older insert and base text around it.
  EXPECT_EQ(compose_splice_lists({{2, 2, "XX"}}, {{1, 5, "-"}}), (List{{1, 3, "-"}}));  // heXXllo -> h-lo
  // Text beyond the BMP keeps its pairs.
  EXPECT_EQ(compose_splice_lists({{0, 0, "\xf0\x9f\x99\x82"}}, {{2, 2, "!"}}), (List{{0, 0, "\xf0\x9f\x99\x82!"}}));
}

TEST(Splices, NormalisingKeepsOrderAndRemovesOverlaps) {
  EXPECT_EQ(normalize_splices({{5, 3, "a"}, {2, 4, "b"}, {2, 2, "c"}, {3, 6, "d"}}),
            (List{{2, 4, "b"}, {4, 4, "c"}, {4, 6, "d"}, {6, 6, "a"}}));
}

TEST(Splices, ComposingEqualsApplyingInTurnOverGeneratedEdits) {
  std::mt19937 rng(20261219);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  static const char* pieces[] = {"", "a", "bc", "\xc3\xa9", "\xd0\xb6z", "\n"};
  auto text_piece = [&] { return std::string(pieces[pick(5)]); };
  auto list_over = [&](size_t len) {
    List l;
    for (size_t n = pick(3); n > 0; --n) {
      size_t a = pick(len), b = pick(len);
      l.push_back({std::min(a, b), std::max(a, b), text_piece()});
    }
    return l;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string base_text;
    for (size_t n = pick(6); n > 0; --n) base_text += text_piece();
    std::u16string base = units(base_text);
    List older = normalize_splices(list_over(base.size()));
    std::u16string mid = apply_list(base, older);
    List newer = normalize_splices(list_over(mid.size()));
    std::u16string expected = apply_list(mid, newer);
    List composed = compose_splice_lists(older, newer);
    ASSERT_EQ(apply_list(base, composed), expected) << "case " << i;
    for (size_t k = 1; k < composed.size(); ++k) ASSERT_LE(composed[k - 1].to, composed[k].from) << "case " << i;
  }
}

}  // namespace
}  // namespace zuvo::live
