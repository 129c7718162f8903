// Tests of the columnar encodings.
#include "crdt/encoding.h"

#include <gtest/gtest.h>

namespace zuvo::crdt {
namespace {

// Turns two hex digits into each byte, so "8001" gives 0x80, 0x01. An odd digit at the end is
// dropped without notice.
Bytes hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return b;
}

TEST(CrdtLeb, UnsignedRoundTripAndShortest) {
  struct Case {
    uint64_t v;
    // Seven bits go into each byte, lowest first, and the top bit says that more follow. 300 has
    // low bits 0x2c, written as ac, and 2 remaining, written as 02. 127 and 16383 are the largest
    // values for one and two bytes.
    const char* enc;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {16383, "ff7f"}, {300, "ac02"},
               {UINT64_MAX, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    Bytes out;
    put_uleb(out, c.v);
    EXPECT_EQ(out, hex(c.enc)) << c.v;
    Reader r(out);
    EXPECT_EQ(r.uleb().value(), c.v);
    // Reading back must also use up every byte that was written.
    EXPECT_TRUE(r.done());
  }
}

TEST(CrdtLeb, SignedRoundTripAndShortest) {
  struct Case {
    int64_t v;
    // Bit 6 of the last byte is the sign. 63 fits in one byte, but 64 alone would read as -64, so
    // it needs a second byte: c0 00. Likewise -64 fits in one byte and -65 does not.
    const char* enc;
  } cases[] = {{0, "00"},       {1, "01"},       {63, "3f"},         {-1, "7f"},
               {-64, "40"},     {64, "c000"},    {-65, "bf7f"},      {8191, "ff3f"},
               {-8192, "8040"}, {INT64_MAX, "ffffffffffffffffff00"},
               {INT64_MIN, "8080808080808080807f"}};
  for (const auto& c : cases) {
    Bytes out;
    put_leb(out, c.v);
    EXPECT_EQ(out, hex(c.enc)) << c.v;
    Reader r(out);
    EXPECT_EQ(r.leb().value(), c.v);
    EXPECT_TRUE(r.done());
  }
}

TEST(CrdtLeb, RejectsOverlongOverflowAndTruncation) {
  // The first two end in a byte that adds nothing, so a shorter form exists. In the ten-byte ones,
  // nine bytes already carry 63 bits, which leaves room for a single bit, and 2 doesn't fit.
  for (const char* bad : {"8000", "ff00", "80808080808080808002", "ffffffffffffffffff02"}) {
    Bytes b = hex(bad);
    Reader r(b);
    EXPECT_EQ(r.uleb().error(), CrdtError::BadLeb) << bad;
  }
  // ff7f is a longer way to write -1, and 8000 a longer 0. The tenth byte of a signed value may
  // only repeat the sign, as 00 or 7f, so 01 is out of range.
  for (const char* bad : {"ff7f", "8000", "ffffffffffffffffff01"}) {
    Bytes b = hex(bad);
    Reader r(b);
    EXPECT_EQ(r.leb().error(), CrdtError::BadLeb) << bad;
  }
  // The top bit promises another byte that never comes. This is reported apart from a malformed
  // number.
  Bytes t = hex("80");
  Reader r1(t);
  EXPECT_EQ(r1.uleb().error(), CrdtError::Truncated);
  Reader r2(t);
  EXPECT_EQ(r2.leb().error(), CrdtError::Truncated);
}

TEST(CrdtRle, MatchesFormatExamples) {
  // [0,0,0,null,null,1,2,3]
  UintEncoder u;
  for (uint64_t v : {0, 0, 0}) u.append(v);
  u.append_null();
  u.append_null();
  for (uint64_t v : {1, 2, 3}) u.append(v);
  // A positive count is a run, 0 introduces a count of nulls, and a negative count is a list of
  // literals: 03 00 is three zeros, 00 02 two nulls, and 7d (-3) precedes 1, 2, 3.
  EXPECT_EQ(u.finish(), hex("030000027d010203"));

  // Delta column [3,4,5,6,9,7,8]
  DeltaEncoder d;
  for (uint64_t v : {3, 4, 5, 6, 9, 7, 8}) d.append(v);
  // Differences are stored, starting from 0: 3, 1, 1, 1, 3, -2, 1. That makes one literal, a run
  // of three ones, and three literals.
  EXPECT_EQ(d.finish(), hex("7f0303017d037e01"));

  // Boolean [true, true, false, false, false]
  BoolEncoder b;
  for (bool v : {true, true, false, false, false}) b.append(v);
  // Only run lengths are stored, alternating and starting with false, so a column that begins with
  // true opens with a run of 0.
  EXPECT_EQ(b.finish(), hex("000203"));

  // Group column [0,1,2,2,2]
  UintEncoder g;
  for (uint64_t v : {0, 1, 2, 2, 2}) g.append(v);
  EXPECT_EQ(g.finish(), hex("7e00010302"));

  // Strings ["a", "", null, "boo", "boo"]
  StringEncoder s;
  s.append("a");
  s.append("");
  s.append_null();
  s.append("boo");
  s.append("boo");
  // The empty string is a value of length 0 inside the literal list, distinct from the null, which
  // gets its own 00 01.
  EXPECT_EQ(s.finish(), hex("7e01610000010203626f6f"));
}

TEST(CrdtRle, OnlyNullsEncodeToNothingAndTrailingNullsAreKept) {
  UintEncoder u;
  u.append_null();
  u.append_null();
  EXPECT_TRUE(u.finish().empty());
  StringEncoder s;
  s.append("text");
  for (int i = 0; i < 14; ++i) s.append_null();
  // Once a value has been written, the nulls after it count: 00 0e is a run of fourteen.
  EXPECT_EQ(s.finish(), hex("7f0474657874000e"));
}

TEST(CrdtRle, DecodesWhatItEncodes) {
  std::vector<std::optional<int64_t>> vals = {5, 5, 5, std::nullopt, 1, 2, 2, -7, std::nullopt,
                                              std::nullopt, 9};
  IntEncoder e;
  for (auto& v : vals) e.append_opt(v);
  Bytes enc = e.finish();
  IntDecoder d(enc);
  for (auto& v : vals) EXPECT_EQ(d.next().value(), v);
  EXPECT_TRUE(d.done());
  // Reading past the end is an error, not a null, so a caller can tell the two apart.
  EXPECT_EQ(d.next().error(), CrdtError::BadColumn);

  std::vector<bool> bools = {false, false, true, false, true, true, true};
  BoolEncoder be;
  for (bool v : bools) be.append(v);
  Bytes benc = be.finish();
  BoolDecoder bd(benc);
  for (bool v : bools) EXPECT_EQ(bd.next().value(), v);
  EXPECT_TRUE(bd.done());
}

TEST(CrdtDeflate, RoundTripAndLimits) {
  Bytes data(100000, 'a');
  Bytes z = deflate_raw(data);
  EXPECT_LT(z.size(), 1000u);
  // The second argument caps the inflated size. A cap equal to the true size is accepted, and one
  // below it gives TooLarge.
  EXPECT_EQ(inflate_raw(z, data.size()).value(), data);
  EXPECT_EQ(inflate_raw(z, 1000).error(), CrdtError::TooLarge);
  Bytes cut(z.begin(), z.begin() + z.size() / 2);
  EXPECT_FALSE(inflate_raw(cut, data.size()).has_value());
  EXPECT_EQ(inflate_raw(hex("ffffffff"), 100).error(), CrdtError::BadCompression);
}

}  // namespace
}  // namespace zuvo::crdt
