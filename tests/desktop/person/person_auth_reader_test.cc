// "person-auth.json" as its reading rules allow it to be written (by hand,
// by an older writer): only the person id, the device id and the token are
// required, the credential members may be null, unknown members are
// skipped. The person commands read such a file, and the next write puts
// the record back in its written form.
#include "desktop/sharing/shared_vault.h"

#include "protocol/person_auth_record.h"

namespace zuvo::sharing_test {
namespace {

class PersonAuthReaderHost : public SharedVault {
 protected:
  fs::path auth_file() const { return person_auth_file("o"); }
  void put(const std::string& text) const { replace_person_auth("o", text); }
};

TEST_F(PersonAuthReaderHost, ThePersonCommandsReadTheRecordByItsRules) {
  o_ = person("o");
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  const std::string written = file_text(auth_file());
  auto record = decode_person_auth(bytes_of(written));
  ASSERT_TRUE(record) << written;
  ASSERT_TRUE(record->device_secret_hex.has_value()) << "a registered device holds a credential";
  ASSERT_FALSE(record->token_hex.empty());
  const json status = o.ok("sync|sync_person_status");
  ASSERT_EQ(status["state"], "enrolled") << status.dump();

  const json ids = {{"person_id_hex", record->person_id_hex},
                    {"device_id_hex", record->device_id_hex},
                    {"token_hex", record->token_hex}};
  json with_nulls = json::parse(written);
  with_nulls["device_secret_hex"] = nullptr;
  with_nulls["device_salt_hex"] = nullptr;
  with_nulls["device_iterations"] = nullptr;
  with_nulls["note"] = 7;
  json no_token = ids;
  no_token.erase("token_hex");
  json too_many = json::parse(written);
  too_many["device_iterations"] = 4294967296ull;
  struct Case {
    const char* name;
    json file;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"the three identity members alone", ids, true},
      {"null credential members and a member it does not know", with_nulls, true},
      {"no token", no_token, false},
      {"an iteration count beyond 32 bits", too_many, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file.dump());
    const json answer = o.call("sync|sync_person_status");
    if (!c.reads) {
      EXPECT_EQ(kind(answer), "Internal") << answer.dump();
      continue;
    }
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["state"], "enrolled");
    EXPECT_EQ(answer["ok"]["person_id_hex"], o_.person_id);
    EXPECT_EQ(answer["ok"]["identity_unlocked"], true);
    EXPECT_EQ(answer["ok"]["identity_code"], status["identity_code"]);
  }

  // The unlock by phrase keeps every field it does not refresh and writes
  // the record in its written form: seven members, no null, nothing unknown.
  put(with_nulls.dump());
  json unlocked = o.call("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  ASSERT_TRUE(unlocked.contains("ok")) << unlocked.dump();
  PersonAuth expected = *record;
  expected.device_secret_hex.reset();
  expected.device_salt_hex.reset();
  expected.device_iterations.reset();
  EXPECT_EQ(file_text(auth_file()), encode_person_auth(expected));
  EXPECT_EQ(o.ok("sync|sync_person_status")["state"], "enrolled");
}

}  // namespace
}  // namespace zuvo::sharing_test
