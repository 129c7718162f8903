// The note property records of "vault_indices_apply": optional value and
// elements (absent and null alike none, an empty list kept), required
// members, and text-only values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_indices/indices_json.h"

namespace zuvo::vault_indices {
namespace {

using json = nlohmann::json;

TEST(PropertyRecords, OptionalMembersRequiredMembersAndTextOnly) {
  auto bare = decode_property_entry(json::parse(R"({"type":"text","key":"status"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->value);
  EXPECT_FALSE(bare->elements);
  // The unknown member "other" is skipped whatever its value holds.
  auto nulls = decode_property_entry(json::parse(R"({"key":"k","type":"t","value":null,"elements":null,"other":[1]})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->value);
  EXPECT_FALSE(nulls->elements);
  auto empty = decode_property_entry(json::parse(R"({"key":"k","type":"list","elements":[]})"));
  ASSERT_TRUE(empty);
  // Two checks are needed before looking inside: the record must have been read, and its optional
  // list must be present.
  ASSERT_TRUE(empty->elements);
  EXPECT_TRUE(empty->elements->empty());
  // value and elements may be given together. The repeated "key" is settled by json::parse, which
  // keeps the last one, before the decoder sees the object.
  auto both = decode_property_entry(
      json::parse(R"({"elements":[{"value":"a","type":"text"}],"value":"a","type":"list","key":"k","key":"last"})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->key, "last");
  EXPECT_EQ(both->value, std::optional<std::string>("a"));
  EXPECT_EQ(both->elements->at(0).type, "text");
  // In turn: no key, no type, a number and then a boolean as value, an element without its value,
  // elements given as an object, and a numeric key. An element's value is required, although the
  // entry's own value is optional.
  for (const char* refused : {R"({"type":"t"})", R"({"key":"k"})", R"({"key":"k","type":"t","value":5})",
                              R"({"key":"k","type":"t","value":true})", R"({"key":"k","type":"t","elements":[{"type":"t"}]})",
                              R"({"key":"k","type":"t","elements":{"type":"t","value":"v"}})",
                              R"({"key":1,"type":"t"})"})
    EXPECT_FALSE(decode_property_entry(json::parse(refused))) << refused;
}

}  // namespace
}  // namespace zuvo::vault_indices
