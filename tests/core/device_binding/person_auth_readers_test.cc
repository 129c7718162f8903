// The readers of "person-auth.json" outside the sync cycle (the device
// requests of a person's vault, the person join code, the person identity
// status) load it through its one loader: a first copy that is torn gives
// way to a second one that decodes, and a file with no copy that decodes
// is an error, never an absent record.
#include <gtest/gtest.h>

#include "binding_fixture.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/sync/enrolment/person_requests.h"
#include "core/plugins/vault_creation/commands.h"

namespace zuvo::binding_test {
namespace {

const std::string kPerson = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "00112233445566778899aabbccddeeff";
const std::string kSound = R"({"person_id_hex":")" + kPerson + R"(","device_id_hex":")" + kDevice +
                           R"(","registered":true,"token_hex":"ab12"})";
const std::string kTorn = kSound.substr(0, kSound.size() / 2);

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What each reader made of the record: the person id it found ("" for
// none), and whether it answered at all.
struct Reading {
  bool answered = false;
  std::string person_id_hex;
};
struct Reader {
  const char* name;
  std::function<Reading(const Paths&, VaultIo&)> read;
};
const Reader kReaders[] = {
    {"the device requests",
     [](const Paths& paths, VaultIo& io) {
       auto auth = run(sync::person_request_auth(paths, io));
       if (!auth) return Reading{};
       EXPECT_EQ(auth->bearer, "ab12");
       EXPECT_EQ(auth->device_id_hex, kDevice);
       return Reading{true, kPerson};
     }},
    {"the person join code",
     [](const Paths& paths, VaultIo& io) {
       auto id = run(sync::recorded_person_id_hex(paths, io));
       return id ? Reading{true, *id} : Reading{};
     }},
    {"the person identity status",
     [](const Paths& paths, VaultIo& io) {
       VaultRuntimeState runtime;
       auto status = run(vault_creation::read_person_identity_status(paths, io, runtime));
       if (!status) return Reading{};
       EXPECT_FALSE(status->nothing_recorded);
       return Reading{true, status->person_id_hex.value_or("")};
     }},
};

struct PersonAuthReaders : ::testing::Test {
  TmpDir tmp;
  fs::path account = tmp.path / "account";
  Paths paths{tmp.path, account};
  RecordingIo io;
  PersonAuthReaders() { fs::create_directories(account); }
  // The copies the storage offers of the record, the first preferred.
  void copies(std::vector<std::string> texts) {
    write_file(account / "person-auth.json", texts.front());
    io.candidates_for = [texts](const Path& p) -> std::optional<std::vector<Bytes>> {
      if (p.filename() != "person-auth.json") return std::nullopt;
      std::vector<Bytes> out;
      for (const auto& t : texts) out.push_back(bytes(t));
      return out;
    };
  }
};

TEST_F(PersonAuthReaders, ATornFirstCopyGivesWayToASoundSecondOne) {
  for (const auto& reader : kReaders) {
    copies({kTorn, kSound});
    const Reading got = reader.read(paths, io);
    EXPECT_TRUE(got.answered) << reader.name;
    EXPECT_EQ(got.person_id_hex, kPerson) << reader.name;
    EXPECT_TRUE(io.touched("person-auth.json")) << reader.name;
  }
}

TEST_F(PersonAuthReaders, NoCopyThatDecodesIsNoAnswer) {
  for (const auto& reader : kReaders) {
    copies({kTorn, "{}"});
    EXPECT_FALSE(reader.read(paths, io).answered) << reader.name;
  }
}

}  // namespace
}  // namespace zuvo::binding_test
