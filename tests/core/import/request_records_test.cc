// The "source" records of the attachment import and of the composer's read:
// the accepted object and array forms, and every refusal naming what was
// wrong.
#include <gtest/gtest.h>

#include "core/plugins/attachments/commands.h"

namespace zuvo::attachments {
namespace {

using nlohmann::json;

// In nlohmann's braces a list made up only of pairs that start with a string becomes an object,
// and other lists become arrays; {"bytes", {1, 2}} is therefore a key with an array of numbers.
TEST(ImportRequestRecords, AcceptedForms) {
  auto bytes = decode_import_source(json{{"kind", "bytes"}, {"bytes", {1, 2}}});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->kind, ImportSource::Kind::Bytes);
  EXPECT_EQ(bytes->bytes, (Bytes{1, 2}));
  EXPECT_FALSE(bytes->filename);
  // A null filename reads the same as a missing one.
  auto with_null = decode_import_source(json{{"kind", "bytes"}, {"bytes", {1, 2}}, {"filename", nullptr}});
  ASSERT_TRUE(with_null);
  EXPECT_EQ(with_null->bytes, bytes->bytes);
  EXPECT_FALSE(with_null->filename);
  // The text is kept as given; only the import decodes it.
  auto b64 = decode_import_source(json{{"kind", "bytes_b64"}, {"bytes_b64", "not base64!"}, {"filename", "a.txt"}});
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->b64, "not base64!");
  EXPECT_EQ(b64->filename, "a.txt");
  // The path form takes neither a filename nor unknown keys into the result, and does not refuse
  // them either.
  auto path = decode_import_source(json{{"kind", "path"}, {"path", "/x/y"}, {"filename", "ignored"}, {"other", 1}});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->path, "/x/y");
  EXPECT_FALSE(path->filename);
  // In the array form the kind comes first and its fields follow in order. The filename needs its
  // place even when it is null.
  auto tuple = decode_import_source(json::array({"bytes", {7, 8}, nullptr}));
  ASSERT_TRUE(tuple) << tuple.error();
  EXPECT_EQ(tuple->bytes, (Bytes{7, 8}));
}

TEST(ImportRequestRecords, RefusalsNameTheFault) {
  // The kind is matched by exact case. 256 has the right type but does not fit a byte, so it is an
  // invalid value, while a string in place of the array is an invalid type. Lengths count the
  // elements after the kind: ["path", "/a", "/b"] has length 2.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"kind", "Bytes"}, {"bytes", {1}}}, "unknown variant `Bytes`"},
      {json{{"bytes", {1}}}, "missing field `kind`"},
      {json{{"kind", "path"}}, "missing field `path`"},
      {json{{"kind", "bytes"}, {"bytes", {256}}}, "invalid value"},
      {json{{"kind", "bytes"}, {"bytes", "AAEC"}}, "invalid type"},
      {json::array({"bytes", {1}}), "invalid length 1"},
      {json::array({"path", "/a", "/b"}), "invalid length 2"},
      {json::array(), "missing field `kind`"},
      {json(5), "invalid type"},
  };
  for (const auto& [record, message] : cases) {
    auto r = decode_import_source(record);
    ASSERT_FALSE(r) << record.dump();
    // Looks for the message anywhere in the error, which may say more around it.
    EXPECT_NE(r.error().find(message), std::string::npos) << record.dump() << " -> " << r.error();
  }
}

TEST(ImportRequestRecords, TheComposersRecordTakesTheBytesVariantAlone) {
  for (const json& record : {json{{"kind", "bytes"}, {"bytes", {7, 8}}, {"filename", "a.txt"}},
                             json::array({"bytes", {7, 8}, "a.txt"})}) {
    auto r = decode_ephemeral_source(record);
    ASSERT_TRUE(r) << record.dump() << " -> " << r.error();
    EXPECT_EQ(r->bytes, (Bytes{7, 8}));
    EXPECT_EQ(r->filename, "a.txt");
  }
  // The first record lacks its path as well, yet the refusal names the variant: the kind is
  // checked before the fields.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"kind", "path"}}, "unknown variant `path`, expected `bytes`"},
      {json{{"kind", "path"}, {"path", "/etc/hosts"}}, "unknown variant `path`, expected `bytes`"},
      {json{{"kind", "Bytes"}, {"bytes", {1}}}, "unknown variant `Bytes`, expected `bytes`"},
      {json::array({"bytes_b64", "AA==", nullptr}), "unknown variant `bytes_b64`, expected `bytes`"},
      {json::array({"bytes", {1}}), "invalid length 1, expected tuple variant EphemeralSource::bytes with 2 elements"},
      {json{{"kind", "bytes"}}, "missing field `bytes`"},
      {json("bytes"), "expected internally tagged enum EphemeralSource"},
  };
  for (const auto& [record, message] : cases) {
    auto r = decode_ephemeral_source(record);
    ASSERT_FALSE(r) << record.dump();
    EXPECT_NE(r.error().find(message), std::string::npos) << record.dump() << " -> " << r.error();
  }
}

}  // namespace
}  // namespace zuvo::attachments
