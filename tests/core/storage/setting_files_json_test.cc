// The readers of the two machine-wide setting files, "tor-routing.json" and
// "sync-config.json": which texts they take, which they refuse, and which
// refusal wins when a text has more than one fault.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/tor_routing.h"

namespace zuvo {
namespace {

using namespace std::string_literals;
using sync::SyncEndpointConfig;
using Tor = TorRoutingDecodeError;

// Runs tables of JSON texts through two decoders and compares acceptance, error kind and decoded
// fields with the expected ones. The first table goes to both decoders, so a difference in their
// grammar shows up, and the other two cover the known members of one format each. Texts are passed
// as bytes with an explicit length, so a NUL inside them is seen by the decoders. For that reason
// literals with an embedded NUL carry the s suffix, without which the string would end there.
ByteView b(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The brackets are balanced by construction: nested(2, '[', ']') gives "[[]]", and inner lands in
// the middle.
std::string nested(size_t levels, char open, char close, const std::string& inner = "") {
  return std::string(levels, open) + inner + std::string(levels, close);
}

// Builds each level with a member name, so nested_objects(2) gives {"a":{"a":1}}. The innermost
// value is a number, not an empty object.
std::string nested_objects(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  return out + std::string(levels, '}');
}

// The JSON both files are read as, shown through members neither reader
// knows: both readers take or refuse each text alike.
TEST(SettingFileJson, BothReadersShareOneGrammar) {
  // The flag is shared by both decoders; there is no way to expect one to accept a text and the
  // other to refuse it.
  struct Case {
    std::string text;
    bool accepted;
  };
  // Accepted texts come first, then refused ones. Numbers in unknown members are checked for form
  // but not for range: 18446744073709551616 is one above the largest 64-bit unsigned value and
  // still passes. Nesting of 20000 levels must pass too, so a depth limit or a recursion that
  // exhausts the stack would fail here. In the refused half, substr(1) drops one opening bracket
  // and leaves 19999 against 20000 closing ones. Escapes and raw bytes are both held to valid
  // Unicode, so a lone surrogate is refused in either form.
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t\r\n{ \"x\" : 1 , \"y\" : [ ] } \r\n\t", true},
      {R"({"x":{"y":[1,-2.5e+3,0,-0,1E-999,0.0e0,true,false,null,"s",{}]}})", true},
      {R"({"x":1,"x":"again"})", true},  // repeated unknown members
      {R"({"":1})", true},
      {R"({"x":18446744073709551616,"y":-9223372036854775809})", true},
      {R"({"x":1e308,"y":-1.7976931348623157e308})", true},
      {"{\"x\":" + std::string(300, '9') + "}", true},
      {R"({"x":"\u0000 \ud83d\ude00 \u00E9 \/ \b\f\n\r\t \" \\"})", true},
      {"{\"x\":\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \x7F\"}", true},
      {"{\"\xE2\x82\xAC\":1}", true},
      {"{\"x\":" + nested(20000, '[', ']') + "}", true},
      {"{\"x\":" + nested_objects(20000) + "}", true},
      {R"({"x":1e999,"y":-1e309})", true},  // beyond a double, in members no reader keeps
      {"{\"x\":" + std::string(400, '9') + "}", true},

      {"", false},
      {" \n", false},
      {"\0{}"s, false},
      {"{}\0"s, false},  // a NUL is a trailing byte like any other
      {"{} \n\0trailing bytes \xFF"s, false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{}{}", false},
      {"{},", false},
      {"{}}", false},
      {"{", false},
      {"{\"x\":1", false},
      {"{\"x\":[1,2}", false},
      {"{\"x\":{\"y\":1}", false},
      {"{\"x\":" + nested(20000, '[', ']').substr(1) + "}", false},
      {R"({"x":1,})", false},
      {R"({,})", false},
      {R"({"x" 1})", false},
      {R"({"x":})", false},
      {R"({"x"})", false},
      {R"({x:1})", false},
      {R"({'x':1})", false},
      {R"({1:1})", false},
      {R"({"x":1 "y":2})", false},
      {R"({"x":[1,]})", false},
      {R"({"x":[,1]})", false},
      {"{/*c*/}", false},
      {"{} // c", false},
      {"{\"x\":1\0}"s, false},
      {R"({"x":01})", false},
      {R"({"x":-01})", false},
      {R"({"x":1.})", false},
      {R"({"x":.5})", false},
      {R"({"x":+1})", false},
      {R"({"x":-})", false},
      {R"({"x":1e})", false},
      {R"({"x":1e+})", false},
      {R"({"x":0x1})", false},
      {R"({"x":NaN})", false},
      {R"({"x":Infinity})", false},
      {R"({"x":tru})", false},
      {R"({"x":True})", false},
      {R"({"x":nul})", false},
      {R"({"x":truex})", false},
      {"{\"x\":\"a\x01\"}", false},
      {"{\"x\":\"a\tb\"}", false},
      {"{\"x\":\"a\nb\"}", false},
      {"{\"x\":\"a\0b\"}"s, false},
      {R"({"x":"\x"})", false},
      {R"({"x":"\u12"})", false},
      {R"({"x":"\uZZZZ"})", false},
      {R"({"x":"\ud800"})", false},
      {R"({"x":"\udc00"})", false},
      {R"({"x":"\ud800\u0041"})", false},
      {R"({"x":"\ud800x"})", false},
      {R"({"x":"open)", false},
      {"{\"x\":\"\x80\"}", false},              // lone continuation byte
      {"{\"x\":\"\xC0\xAF\"}", false},          // overlong
      {"{\"x\":\"\xED\xA0\x80\"}", false},      // encoded surrogate
      {"{\"x\":\"\xF4\x90\x80\x80\"}", false},  // above U+10FFFF
      {"{\"x\":\"\xE2\x82\"}", false},          // cut short
      {"{\"x\":\"\xFF\"}", false},
      {"{\"\xFF\":1}", false},
      {"{\"x\":1}\xFF", false},
  };
  for (const auto& c : cases) {
    auto tor = decode_tor_routing(b(c.text));
    auto config = sync::decode_sync_config(b(c.text));
    // The message is cut to 80 bytes because the deeply nested texts run to tens of thousands.
    EXPECT_EQ(tor.has_value(), c.accepted) << c.text.substr(0, 80);
    EXPECT_EQ(config.has_value(), c.accepted) << c.text.substr(0, 80);
    if (!tor) {
      // The refused texts in this table are faults of grammar, so the kind has to be Malformed and
      // not one of the kinds about members or types.
      EXPECT_EQ(tor.error(), Tor::Malformed) << c.text.substr(0, 80);
    } else {
      // The accepted texts hold unknown members alone, so the setting keeps its default of false.
      EXPECT_FALSE(tor->enabled);
    }
    if (config) {
      // The counterpart for the sync file: unknown members must leave no trace in the decoded
      // configuration.
      EXPECT_EQ(*config, SyncEndpointConfig{});
    }
  }
}

// The error kinds of the Tor routing file. The text is read from the start
// and the first fault met decides: a value is read whole before its type is
// judged, an object or array is refused at its opening bracket, and a
// repeated "enabled" is refused as soon as its name is read.
TEST(SettingFileJson, TorRoutingKindsAndPrecedence) {
  // want holds either the expected value of the setting or the expected error kind, so one table
  // serves both outcomes.
  struct Case {
    std::string text;
    Result<bool, Tor> want;
  };
  // Wraps an error for the table; the accepted cases convert from a plain true or false.
  const auto err = [](Tor e) { return Result<bool, Tor>(std::unexpected(e)); };
  const std::vector<Case> cases = {
      {R"({"enabled":true})", true},
      {R"({"enabled":false})", false},
      {R"({"x":1})", false},
      {R"({"a":{"enabled":"x"},"b":[{"enabled":1}],"enabled":true})", true},
      {R"({"en\u0061bled":true})", true},
      {R"({"Enabled":1})", false},
      {R"({"enabled":true,"x":1e999})", true},

      {R"({"enabled":1})", err(Tor::WrongType)},
      {R"({"enabled":1.5})", err(Tor::WrongType)},
      {R"({"enabled":"true"})", err(Tor::WrongType)},
      {R"({"enabled":null})", err(Tor::WrongType)},
      {R"({"enabled":{}})", err(Tor::WrongType)},
      {R"({"enabled":[]})", err(Tor::WrongType)},
      {R"({"enabled":[)", err(Tor::WrongType)},
      {R"({"enabled":{"x)", err(Tor::WrongType)},
      {R"({"enabled":1,)", err(Tor::WrongType)},
      {R"({"enabled":01})", err(Tor::WrongType)},
      {R"({"enabled":"open)", err(Tor::Malformed)},
      {R"({"enabled":"\ud800"})", err(Tor::Malformed)},
      {R"({"enabled":1e999})", err(Tor::WrongType)},
      {R"({"enabled":tru})", err(Tor::Malformed)},
      {R"({"enabled":truex})", err(Tor::Malformed)},
      {R"({"enabled" true})", err(Tor::Malformed)},
      {R"({"enabled":true} x)", err(Tor::Malformed)},
      {"{\"enabled\":false}\0junk"s, err(Tor::Malformed)},
      {"{\"enabled\":true}\0{"s, err(Tor::Malformed)},

      {R"({"enabled":false,"enabled":false})", err(Tor::DuplicateMember)},
      {R"({"enabled":true,"enabled":1})", err(Tor::DuplicateMember)},
      {R"({"enabled":true,"enabled")", err(Tor::DuplicateMember)},
      {R"({"enabled":true,"enabled" x)", err(Tor::DuplicateMember)},
      {R"({"enabled":true,"en\u0061bled":true})", err(Tor::DuplicateMember)},
      {R"({"enabled":1,"enabled":true})", err(Tor::WrongType)},
      {R"({"enabled":true,"x":tru,"enabled":true})", err(Tor::Malformed)},

      {"true", err(Tor::NotAnObject)},
      {"null", err(Tor::NotAnObject)},
      {"nullx", err(Tor::NotAnObject)},
      {"1", err(Tor::NotAnObject)},
      {"1 x", err(Tor::NotAnObject)},
      {R"("x")", err(Tor::NotAnObject)},
      {"[]", err(Tor::NotAnObject)},
      {"[", err(Tor::NotAnObject)},
      {"[1,", err(Tor::NotAnObject)},
      {R"("x)", err(Tor::Malformed)},
      {"1e999", err(Tor::NotAnObject)},
      {"tru", err(Tor::Malformed)},
      {"plain text", err(Tor::Malformed)},
      {"", err(Tor::Malformed)},
      {"\xEF\xBB\xBF{}", err(Tor::Malformed)},
  };
  for (const auto& c : cases) {
    auto r = decode_tor_routing(b(c.text));
    // Has to be an ASSERT: the branches below read the value or the error of both results, which
    // is valid only if they agree on which one is present.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->enabled, *c.want) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.want.error()) << c.text;
    }
  }
}

// The members of the sync endpoint file: each a text or null, at most once,
// in any order; anything else in a known member refuses the file.
TEST(SettingFileJson, SyncConfigMembers) {
  // An empty want stands for refusal. The table does not say which error is expected, so this test
  // leaves the kind of refusal open.
  struct Case {
    std::string text;
    std::optional<SyncEndpointConfig> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {sync::encode_sync_config_file({"https://s", "ab", "inv"}), SyncEndpointConfig{"https://s", "ab", "inv"}},
      {R"({"invite_code":"i","other":{"x":[1]},"endpoint_url":"u"})", SyncEndpointConfig{"u", std::nullopt, "i"}},
      {R"({"endpoint_url":null,"cert_pin_hex":null,"invite_code":null})", SyncEndpointConfig{}},
      {R"({"endpoint_url":"a\u00e9\n\"\u0000"})", SyncEndpointConfig{"a\xC3\xA9\n\"\0"s, std::nullopt, std::nullopt}},
      {R"({"endpoint_url":""})", SyncEndpointConfig{"", std::nullopt, std::nullopt}},
      {R"({"Endpoint_url":1,"x":"a","x":"b","y":{"endpoint_url":1}})", SyncEndpointConfig{}},
      {R"({"endpoint_url":"a","endpoint_url":"b"})", std::nullopt},
      {R"({"invite_code":null,"invite_code":null})", std::nullopt},
      {R"({"cert_pin_hex":"a","cert_pin_h\u0065x":"a"})", std::nullopt},
      {R"({"endpoint_url":1})", std::nullopt},
      {R"({"endpoint_url":true})", std::nullopt},
      {R"({"cert_pin_hex":1.5})", std::nullopt},
      {R"({"invite_code":["x"]})", std::nullopt},
      {R"({"invite_code":{}})", std::nullopt},
      {R"({"endpoint_url":"a","other":1e999})", SyncEndpointConfig{"a", std::nullopt, std::nullopt}},
      {R"({"endpoint_url":"a"} x)", std::nullopt},
      {"{\"endpoint_url\":\"a\"}\0{\"endpoint_url\":\"b\"}"s, std::nullopt},
      {"[]", std::nullopt},
      {R"("x")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sync::decode_sync_config(b(c.text));
    // Stops at the first disagreement, because *c.want below may be read only when a configuration
    // is expected.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace zuvo
