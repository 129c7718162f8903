// This device's durable id: the vault's sync state first, then the person
// authentication record; nothing unreadable ever becomes an id.
#include <gtest/gtest.h>

#include "binding_fixture.h"
#include "core/plugins/device_binding/device_id.h"

namespace zuvo::binding_test {
namespace {

const std::string kLowerId = "00112233445566778899aabbccddeeff";
const std::string kOtherId = "ffeeddccbbaa99887766554433221100";

std::string person_auth(std::string_view device_hex) {
  return "{\n  \"person_id_hex\": \"0102\",\n  \"device_id_hex\": \"" + std::string(device_hex) +
         "\",\n  \"registered\": true,\n  \"token_hex\": \"\"\n}";
}

DeviceId bytes_of(const std::string& hex) { return *parse_hex_16(hex); }

struct DeviceBindingDeviceId : ::testing::Test {
  TmpDir tmp;
  fs::path root = tmp.path / "vault";
  fs::path account = tmp.path / "account";
  Paths paths{tmp.path, account};
  RecordingIo io;
  DeviceBindingDeviceId() {
    fs::create_directories(root);
    fs::create_directories(account);
  }
  std::optional<DeviceId> actor() { return run(device_actor_id(paths, io, root)); }
  void sync_state(std::string_view text) { write_file(root / "sync-state.json", text); }
  void auth(std::string_view text) { write_file(account / "person-auth.json", text); }
};

TEST_F(DeviceBindingDeviceId, Sources) {
  // No sync state: the person authentication record answers.
  auth(person_auth(kLowerId));
  EXPECT_EQ(actor(), bytes_of(kLowerId));

  // A valid id in the sync state wins, whatever the record holds.
  sync_state("{\"cursor\": 4, \"device_id_hex\": \"" + kOtherId + "\"}");
  EXPECT_EQ(actor(), bytes_of(kOtherId));

  // Upper-case digits give the same bytes.
  std::string upper = kOtherId;
  for (auto& c : upper) c = char(std::toupper(c));
  sync_state("{\"device_id_hex\": \"" + upper + "\"}");
  EXPECT_EQ(actor(), bytes_of(kOtherId));

  // A sync state without an id (or with null) falls back to the record.
  sync_state("{\"device_id_hex\": null}");
  EXPECT_EQ(actor(), bytes_of(kLowerId));
  sync_state("{}");
  EXPECT_EQ(actor(), bytes_of(kLowerId));
}

TEST_F(DeviceBindingDeviceId, NoneWhenNothingUsable) {
  auth(person_auth(kLowerId));
  for (std::string bad : {std::string(), kLowerId.substr(0, 31), kLowerId + "0", "zz" + kLowerId.substr(2)}) {
    sync_state("{\"device_id_hex\": \"" + bad + "\"}");
    EXPECT_FALSE(actor().has_value()) << "'" << bad << "' is not an id, and the record is not consulted";
  }

  io.ops.clear();
  sync_state("{\"cursor\": null}");
  EXPECT_FALSE(actor().has_value());
  EXPECT_FALSE(io.touched("person-auth.json")) << "an undecodable sync state ends the lookup";

  fs::remove(root / "sync-state.json");
  auth(person_auth(""));
  EXPECT_FALSE(actor().has_value()) << "a fresh record has no device id";
  fs::remove(account / "person-auth.json");
  EXPECT_FALSE(actor().has_value());
  auth(person_auth(kLowerId));
  paths.has_account = false;
  EXPECT_FALSE(actor().has_value()) << "no account folder";
}

TEST(DeviceBindingDeviceIdDecode, SyncStateReadingRules) {
  auto decodes = [](std::string_view text) {
    return sync_state_device_id_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value();
  };
  const std::string row = "{\"person_fingerprint\":\"a\",\"version\":1,\"tombstone\":false,\"signature_hex\":\"s\"}";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {"  {\"cursor\": 42}\n", true},
      {"{\"cursor\": 18446744073709551615}", true},
      {"{\"future\": {\"any\": [1.5, null]}}", true},
      {"{\"owner_device\": null}", true},
      {"{\"owner_device\": {\"device_id_hex\": \"x\", \"entry\": " + row + "}}", true},
      {"{\"owner_device\": [\"x\", " + row + "]}", true},
      {"{\"owner_device\": {\"device_id_hex\": \"x\"}}", false},
      {"{\"blobs\": {\"b\": {\"version\": 1, \"content_nonce_hex\": \"n\"}, \"b\": {\"version\": 2, "
       "\"content_nonce_hex\": \"n\", \"doc_heads_hex\": [\"h\"]}}}", true},
      {"{\"blobs\": {\"b\": {\"content_nonce_hex\": \"n\"}}}", false},
      {"{\"vv_log\": [{\"head_id_hex\": \"h\", \"version_vector\": [{\"device_id_hex\": \"d\", \"counter\": 3}]}]}",
       true},
      {"{\"vv_log\": [{\"head_id_hex\": \"h\", \"version_vector\": [{\"counter\": 3}]}]}", false},
      {"{\"pending_orphan_tombstones\": [{\"blob_id_hex\": \"b\", \"content_nonce_hex\": \"n\", \"base_version\": 1}]}",
       true},
      {"{\"last_success_at_ms\": null, \"namespace_hex\": null, \"corpus_complete\": true}", true},
      {"{\"cursor\": null}", false},
      {"{\"corpus_complete\": null}", false},
      {"{\"blobs\": null}", false},
      {"{\"cursor\": 1, \"cursor\": 1}", false},
      {"{\"cursor\": -1}", false},
      {"{\"cursor\": \"1\"}", false},
      {"{\"vv_log\": {}}", false},
      {"{\"device_id_hex\": 5}", false},
      {"{} {}", false},
      {"[]", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(decodes(text), ok) << text;
}

TEST(DeviceBindingDeviceIdDecode, PersonAuthReadingRules) {
  auto decoded = [](std::string_view text) {
    return person_auth_device_id_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  auto minimal = decoded("{\"person_id_hex\":\"\",\"device_id_hex\":\"\",\"token_hex\":\"\"}");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(*minimal, "");
  const std::string head = "{\"person_id_hex\":\"p\",\"device_id_hex\":\"d\",\"token_hex\":\"t\"";
  const std::vector<std::pair<std::string, bool>> cases = {
      {head + ",\"device_iterations\":null}", true},
      {head + ",\"device_iterations\":4294967295}", true},
      {head + ",\"device_iterations\":4294967296}", false},
      {head + ",\"note\":7}", true},
      {head + ",\"registered\":null}", false},
      {head + ",\"device_secret_hex\":null,\"device_salt_hex\":\"s\"}", true},
      {head + ",\"token_hex\":\"t\"}", false},
      {"{\"person_id_hex\":\"p\",\"device_id_hex\":\"d\"}", false},
      {head + "} x", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(decoded(text).has_value(), ok) << text;
}

}  // namespace
}  // namespace zuvo::binding_test
