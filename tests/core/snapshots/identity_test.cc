// Who wrote a version: a bound person, a labelled device or an unknown one.
#include <gtest/gtest.h>

#include "core/plugins/device_binding/identity.h"
#include "protocol/hex.h"

namespace zuvo::device_binding {
namespace {

using Json = nlohmann::ordered_json;

// Checks that a device id resolves to a bound person first, then to a device with its label if it
// has one, and to Unknown when there is no usable id.
TEST(DeviceIdentity, ResolvesPersonsThenLabelledDevicesThenUnknown) {
  const std::string bound = "0123456789abcdef0123456789abcdef", labelled = "fedcba9876543210fedcba9876543210",
                    empty_label = "77777777777777777777777777777777", bare = "11111111111111111111111111111111";
  const PersonNames persons{{bound, "Ada"}};
  // The bound id has a label as well, so the first case shows that the person wins. An empty label
  // comes out as a null name.
  const std::map<std::string, std::string> labels{{labelled, "Laptop"}, {empty_label, ""}, {bound, "Ada's phone"}};
  struct Case {
    std::optional<std::array<uint8_t, 16>> id;
    std::string json;
  } cases[] = {
      {decode_hex_16(bound), R"({"kind":"Person","name":"Ada"})"},
      {decode_hex_16(labelled), R"({"kind":"Device","name":"Laptop","code":"fedcba"})"},
      {decode_hex_16(empty_label), R"({"kind":"Device","name":null,"code":"777777"})"},
      {decode_hex_16(bare), R"({"kind":"Device","name":null,"code":"111111"})"},
      {std::array<uint8_t, 16>{}, R"({"kind":"Unknown"})"},
      {std::nullopt, R"({"kind":"Unknown"})"},
  };
  // The code is the first six hex digits of the id: fedcba98... gives "fedcba".
  for (const auto& c : cases) EXPECT_EQ(to_json(resolve_device_identity(persons, labels, c.id)).dump(), c.json);
}

}  // namespace
}  // namespace zuvo::device_binding
