// The pairing payload: its writer and reader (versions 1 to 3, refusals in
// their order), freshness, and the SVG read back by rsvg-convert + zbarimg.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/enrolment/join_qr.h"
#include "core/synctransport/process_peer.h"
#include "protocol/account_number.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using DK = QrJoinDecodeError::Kind;

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// 32 lower-case hex digits, valid both as an account hash and as a person id, so one value serves
// the Member and Person kinds.
const std::string kHash = "00112233445566778899aabbccddeeff";
// 64 lower-case hex digits, the accepted form of a certificate pin; 63 digits or capitals are
// refused below.
const std::string kPin = std::string(64, 'a');

// The form that payloads carry. It must be made from the same two numbers as account_display(),
// since the tests treat the pair as one account in two spellings.
std::string account_canonical() {
  auto n = format_account_number(0x1234, 0x56789abcdef);
  return std::string(n.canonical.begin(), n.canonical.end());
}
std::string account_display() { return format_account_number(0x1234, 0x56789abcdef).display; }

// Three kinds, each without and with a pin, are written and read back.
TEST(EnrolJoinQr, WriteAndReadBack) {
  for (auto [kind, value] : {std::pair{JoinQrKind::Account, account_display()}, std::pair{JoinQrKind::Member, kHash},
                             std::pair{JoinQrKind::Person, kHash}}) {
    for (auto pin : {std::optional<std::string>{}, std::optional<std::string>{kPin}}) {
      JoinQr qr{kind, value, "https://sync.example:8443", pin, 1700000000};
      auto text = build_join_qr(qr);
      ASSERT_TRUE(text);
      // The writer uses version 3 for all three kinds, including those that older versions could
      // carry.
      EXPECT_EQ(text->substr(0, 6), "ZUQR3|");
      auto back = parse_join_qr(bytes_of(*text));
      ASSERT_TRUE(back) << *text;
      // The account goes in as its display form and comes back canonical, so the expected value is
      // changed before the comparison. Hashes and person ids return as written.
      if (kind == JoinQrKind::Account) qr.value = account_canonical();
      EXPECT_EQ(*back, qr);
    }
  }
  // Fixes the field order: tag with version, kind letter, endpoint, value, pin, time. An absent
  // pin is written as "-", not as an empty field, which the reader refuses.
  EXPECT_EQ(*build_join_qr({JoinQrKind::Member, kHash, "http://localhost:1", std::nullopt, 0}),
            "ZUQR3|m|http://localhost:1|" + kHash + "|-|0");
}

// Each row spoils one field and names the error for it: a text that is no account number, capitals
// in a hash, a person id of 31 digits, a "|" in the endpoint, a pin of 63 digits. The separator
// has to be refused because the format has no escape and the reader would count one field too
// many.
TEST(EnrolJoinQr, BuildRefusals) {
  struct Case {
    JoinQr qr;
    JoinQrBuildError error;
  } cases[] = {
      {{JoinQrKind::Account, "not a number", "u", {}, 0}, JoinQrBuildError::InvalidAccountNumber},
      {{JoinQrKind::Member, "00112233445566778899AABBCCDDEEFF", "u", {}, 0}, JoinQrBuildError::InvalidAccountHash},
      {{JoinQrKind::Person, kHash.substr(1), "u", {}, 0}, JoinQrBuildError::InvalidPersonId},
      {{JoinQrKind::Member, kHash, "https://a|b", {}, 0}, JoinQrBuildError::EndpointHasSeparator},
      {{JoinQrKind::Member, kHash, "u", std::string(63, 'a'), 0}, JoinQrBuildError::InvalidCertPin},
  };
  for (const auto& c : cases) {
    auto r = build_join_qr(c.qr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.qr.value << " " << c.qr.endpoint_url;
  }
}

// Several rows break more than one rule, and the expected kind shows which check comes first.
// Changing the order of the reader's checks changes the error a caller sees even though the
// payload is refused either way.
TEST(EnrolJoinQr, ReadRefusalsInTheirOrder) {
  std::string acct = account_canonical();
  struct Case {
    std::string text;
    DK kind;
    // Stays 0 unless the kind is UnsupportedVersion. There it holds the number as read, so 256 is
    // reported as 256 and not cut to a byte; 18446744073709551615 still fits, and one more is
    // Malformed because it is no 64-bit number.
    uint64_t version = 0;
  } cases[] = {
      {"zuqr3|a|u|" + acct + "|-|0", DK::NotAQrJoinPayload},
      {"ZUQ", DK::NotAQrJoinPayload},
      {"ZUQR", DK::Malformed},
      {"ZUQR3", DK::Malformed},
      {"ZUQR|a|u|" + acct + "|-|0", DK::Malformed},
      {"ZUQR256|a|u|" + acct + "|-|0", DK::UnsupportedVersion, 256},
      {"ZUQR18446744073709551615|a|u|" + acct + "|-|0", DK::UnsupportedVersion, 18446744073709551615u},
      {"ZUQR18446744073709551616|a|u|" + acct + "|-|0", DK::Malformed},
      {"ZUQR-3|a|u|" + acct + "|-|0", DK::Malformed},
      {"ZUQR+|a|u|" + acct + "|-|0", DK::Malformed},
      {"ZUQR4|a|u|" + acct + "|-|0", DK::UnsupportedVersion, 4},
      {"ZUQR0|a|u|" + acct + "|-|0", DK::UnsupportedVersion, 0},
      {"ZUQR3|a|u|" + acct + "|-|0|", DK::Malformed},
      {"ZUQR1|u|" + acct + "|-|0|x", DK::Malformed},
      {"ZUQR2|p|u|" + kHash + "|-|0", DK::Malformed},
      {"ZUQR3|x|u|" + kHash + "|-|0", DK::Malformed},
      {"ZUQR3|mm|u|" + kHash + "|-|0", DK::Malformed},
      {"ZUQR3|m|u|00112233445566778899AABBCCDDEEFF|-|0", DK::InvalidAccountHash},
      {"ZUQR3|p|u|00112233445566778899AABBCCDDEEFF|-|0", DK::Malformed},
      {"ZUQR3|a|u|ZZZZ|-|0", DK::InvalidAccountNumber},
      {"ZUQR3|m|u|" + kHash + "|--|0", DK::InvalidCertPin},
      {"ZUQR3|m|u|" + kHash + "||0", DK::InvalidCertPin},
      {"ZUQR3|m|u|" + kHash + "|" + std::string(64, 'A') + "|0", DK::InvalidCertPin},
      // The pin is checked before the kind letter.
      {"ZUQR3|x|u|" + kHash + "|--|0", DK::InvalidCertPin},
      {"ZUQR3|m||" + kHash + "|-|0", DK::Malformed},
      {"ZUQR3|m|u|" + kHash + "|-|-1", DK::Malformed},
      {"ZUQR3|m|u|" + kHash + "|-|", DK::Malformed},
      {"ZUQR3|m|u|" + kHash + "|-|18446744073709551616", DK::Malformed},
  };
  for (const auto& c : cases) {
    auto r = parse_join_qr(bytes_of(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // Checked for all rows, so a refusal of another kind must not leave a parsed version behind.
    EXPECT_EQ(r.error().version, c.version) << c.text;
  }
  // The version is written as detail for UnsupportedVersion; Malformed has no such member at all,
  // rather than a 0.
  EXPECT_EQ(serialize_join_qr_error({DK::UnsupportedVersion, 4}).dump(), R"({"kind":"UnsupportedVersion","detail":4})");
  EXPECT_EQ(serialize_join_qr_error({DK::Malformed, 0}).dump(), R"({"kind":"Malformed"})");
}

TEST(EnrolJoinQr, ReadsOlderVersionsAndLooseNumbers) {
  std::string acct = account_canonical();
  // Version 1 has no kind letter and is read as an account. The number may be in its display form
  // and is returned canonical, and "+5" is read as 5.
  auto v1 = parse_join_qr(bytes_of("ZUQR1|https://s|" + account_display() + "|-|+5"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, (JoinQr{JoinQrKind::Account, acct, "https://s", std::nullopt, 5}));
  // Version 2 adds the kind letter, with "m" for a member; "p" came with version 3 and is refused
  // here, as the table above shows.
  auto v2 = parse_join_qr(bytes_of("ZUQR2|m|https://s|" + kHash + "|" + kPin + "|7"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, (JoinQr{JoinQrKind::Member, kHash, "https://s", kPin, 7}));
  // The version is read as a number, not compared as text, so a leading zero or plus sign still
  // means 3.
  for (std::string version : {"03", "+3"}) {
    auto v3 = parse_join_qr(bytes_of("ZUQR" + version + "|p|https://s|" + kHash + "|-|18446744073709551615"));
    ASSERT_TRUE(v3) << version;
    // The largest time that fits in 64 bits is accepted by the reader; whether it is plausible is
    // left to join_qr_is_fresh.
    EXPECT_EQ(v3->issued_at, UINT64_MAX);
  }
}

// Both ends of the window are inclusive: 180 seconds back and 60 seconds ahead, the latter
// allowing for clocks that differ.
TEST(EnrolJoinQr, Freshness) {
  const uint64_t now = 1'000'000;
  struct Case {
    uint64_t issued;
    bool fresh;
  } cases[] = {{now, true},        {now - 180, true}, {now - 181, false}, {now + 60, true},
               {now + 61, false}, {0, false},         {UINT64_MAX, false}};
  // The extreme times guard against wrapping: in 64 bits UINT64_MAX + 180 is 179, so a check that
  // adds to the issue time could take it for an old payload, or a fresh one at a small clock
  // value.
  for (const auto& c : cases) EXPECT_EQ(join_qr_is_fresh(c.issued, now), c.fresh) << c.issued;
  // At clock 0 the lower bound now - 180 would wrap to a huge number; a payload issued at that
  // moment must still count as fresh.
  EXPECT_TRUE(join_qr_is_fresh(0, 0));
}

TEST(EnrolJoinQr, SvgGeometry) {
  // Version 1 (21 modules): hole 5 at 8, viewBox 29, logo scale 0.09375.
  std::vector<bool> all_dark(21 * 21, true);
  // With all modules dark, a module that isn't drawn can only be missing because of the hole.
  std::string svg = join_qr_svg(21, all_dark);
  EXPECT_EQ(svg.substr(0, 38), "<?xml version=\"1.0\" standalone=\"yes\"?>");
  // 29 is 21 modules plus a margin of 4 on each side, so drawn positions are module positions plus
  // 4.
  EXPECT_NE(svg.find("viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">"), std::string::npos);
  // The hole is centred: (21 - 5) / 2 = 8, plus the margin gives 12.
  EXPECT_NE(svg.find("<rect x=\"12\" y=\"12\" width=\"5\" height=\"5\" rx=\"1.5\" fill=\"#fbfbfa\"/>"),
            std::string::npos);
  // The logo sits one module inside the hole, at 13, and fills 5 - 2 = 3 units; 3/32 = 0.09375.
  EXPECT_NE(svg.find("translate(13 13) scale(0.09375)"), std::string::npos);
  EXPECT_EQ(svg.find("M12 12h1v1h-1z"), std::string::npos);  // inside the hole
  // The module directly left of the hole is still drawn, so the hole is not a column too wide.
  EXPECT_NE(svg.find("M11 12h1v1h-1z"), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 10), "</g></svg>");
  // Version 2 (25): 5.5 rounds to 6, made odd: 7; scale 5/32.
  std::string v2 = join_qr_svg(25, std::vector<bool>(25 * 25, false));
  EXPECT_NE(v2.find("width=\"7\" height=\"7\""), std::string::npos);
  // (25 - 7) / 2 = 9, plus margin 4 and one module inset gives 14. The logo now has 7 - 2 = 5
  // units.
  EXPECT_NE(v2.find("translate(14 14) scale(0.15625)"), std::string::npos);
}

TEST(EnrolJoinQr, RenderedSymbolScansBackToThePayload) {
  // std::system gives 0 when both tools are found; otherwise the test is skipped rather than
  // failed.
  if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") != 0)
    GTEST_SKIP() << "rsvg-convert and zbarimg are needed (scripts/packages.d/enrol.txt)";
  fs::path dir = sync_test::make_temp_dir("enrolqr");
  // Endpoints of several lengths, so symbols of several versions are read.
  for (std::string endpoint : {std::string("http://localhost:8080"), std::string("https://sync.example.test:8443"),
                               "https://" + std::string(120, 'e') + ".example"}) {
    JoinQr qr{JoinQrKind::Account, account_display(), endpoint, std::nullopt, 1766150000};
    auto view = render_join_qr(qr);
    ASSERT_TRUE(view);
    // The lifetime shown to the user equals the 180 seconds that join_qr_is_fresh grants.
    EXPECT_EQ(view->ttl_secs, 180u);
    EXPECT_EQ(view->payload, "ZUQR3|a|" + endpoint + "|" + account_canonical() + "|-|1766150000");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // rsvg-convert opens it.
    std::ofstream(dir / "qr.svg", std::ios::trunc) << view->svg;
    ASSERT_TRUE(sync_test::run_shell("rsvg-convert -w 600 -h 600 -b white -o " + (dir / "qr.png").string() + " " +
                                     (dir / "qr.svg").string()));
    // --raw leaves out the symbol type that zbarimg puts before the data, so the output can be
    // compared with the payload once the line end is removed.
    std::string cmd = "zbarimg --raw -q " + (dir / "qr.png").string() + " > " + (dir / "out.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << endpoint;
    std::string scanned = sync_test::read_text(dir / "out.txt");
    while (!scanned.empty() && (scanned.back() == '\n' || scanned.back() == '\r')) scanned.pop_back();
    // Shows that the symbol survives the logo hole at its centre, since the scanner must restore
    // the modules removed there.
    EXPECT_EQ(scanned, view->payload);
  }
  // Too long for the largest symbol at level H.
  EXPECT_FALSE(render_join_qr({JoinQrKind::Account, account_display(), "https://" + std::string(1300, 'e'), {}, 0}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::sync
