// The attachment commands' arguments through zuvo_headless: the reference
// registry commands read their arguments before they look at the slot, a
// source record that names a key twice is refused before anything runs,
// and the composer's source takes its array form and names what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Each test gets a fresh root with one vault and drives it through zuvo_headless: request lines go
// in, JSON answers come out, and an answer is matched to its request by position. SetUp only
// writes the vault and leaves it locked. A test that needs it open has to send unlock() as its
// first line; the tests that leave that line out show what the commands do on a locked slot.
class AttachmentCommandArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("att-args");
    id_text_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV8, "correct horse"));
  }
  void TearDown() override { headless_test::remove_root(root_); }

  // One process over request lines as written (a repeated key survives
  // only in the text), its answers only.
  std::vector<json> run(const std::vector<std::string>& lines) {
    // run_lines also yields records that are not answers. Dropping them keeps answers[i] in step
    // with lines[i], which the tests index by.
    return headless_test::answers_of(headless_test::run_lines(root_, lines));
  }
  // Gives the request as text because run() takes lines, not json values. The password has to stay
  // the one SetUp wrote the vault with.
  std::string unlock() const {
    return call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}}).dump();
  }

  fs::path root_, vault_;
  // The same id names the vault in the registry and in the unlock request.
  std::string id_text_;
};

TEST_F(AttachmentCommandArgs, RegistryCommandsReadTheirArgumentsBeforeTheSlot) {
  // No unlock is sent, so a command that looked at the slot first would answer SlotNotUnlocked in
  // every row. The first five rows have a missing or mistyped argument and must name its key: a
  // noteId of 7 is refused just as an absent one is. The last three are well formed and so get as
  // far as the locked slot.
  const struct {
    const char* command;
    json args;
    json error;
  } cases[] = {
      {"attachment_refs_apply", json::object(), {{"kind", "InvalidArgs"}, {"detail", {{"key", "noteId"}}}}},
      {"attachment_refs_apply", {{"noteId", "n"}}, {{"kind", "InvalidArgs"}, {"detail", {{"key", "attachmentIds"}}}}},
      {"attachment_refs_apply", {{"noteId", "n"}, {"attachmentIds", {1}}},
       {{"kind", "InvalidArgs"}, {"detail", {{"key", "attachmentIds"}}}}},
      {"attachment_refs_remove", {{"noteId", 7}}, {{"kind", "InvalidArgs"}, {"detail", {{"key", "noteId"}}}}},
      {"attachment_refs_referencing", json::object(),
       {{"kind", "InvalidArgs"}, {"detail", {{"key", "attachmentId"}}}}},
      {"attachment_refs_apply", {{"noteId", "n"}, {"attachmentIds", json::array()}}, {{"kind", "SlotNotUnlocked"}}},
      {"attachment_refs_remove", {{"noteId", "n"}}, {{"kind", "SlotNotUnlocked"}}},
      {"attachment_refs_referencing", {{"attachmentId", "a"}}, {{"kind", "SlotNotUnlocked"}}},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(call(std::string("attachments|") + c.command, c.args).dump());
  const std::vector<json> answers = run(lines);
  // Has to stop the test on a mismatch, since the loop below uses the index of an answer to read
  // cases.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i]["error"], cases[i].error) << cases[i].command << " " << cases[i].args.dump();
}

TEST_F(AttachmentCommandArgs, ASourceNamingAKeyTwiceIsRefusedBeforeTheCommandRuns) {
  // The source is spliced in verbatim; building it as a json object would keep one value per key
  // and lose the repetition under test.
  auto line = [](const std::string& command, const std::string& source) {
    return R"({"cmd":"plugin:attachments|)" + command + R"(","args":{"source":)" + source + R"(},"window":"main"})";
  };
  const std::vector<std::string> lines = {
      unlock(),
      line("attachment_import", R"({"kind":"path","path":"/etc/hosts","kind":"bytes","bytes":[104,105]})"),
      line("attachment_extract_ephemeral", R"({"kind":"bytes","bytes":[104,105],"filename":"a.txt","filename":"b.txt"})"),
      line("attachment_import", R"({"kind":"bytes","bytes":[104,105],"filename":"kept.txt"})"),
      call("attachments|catalog_list").dump(),
  };
  const std::vector<json> answers = run(lines);
  ASSERT_EQ(answers.size(), lines.size());
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  // Both refusals name the whole "source" argument as the key; the repeated field shows up only in
  // the message.
  for (size_t i : {1, 2}) {
    EXPECT_EQ(answers[i]["error"]["kind"], "InvalidArgs") << answers[i].dump();
    EXPECT_EQ(answers[i]["error"]["detail"]["key"], "source") << answers[i].dump();
    EXPECT_NE(answers[i]["error"]["detail"]["message"].get<std::string>().find("duplicate field"), std::string::npos);
  }
  ASSERT_TRUE(answers[3].contains("ok")) << answers[3].dump();
  // Only the well-formed import is in the catalog.
  ASSERT_TRUE(answers[4].contains("ok")) << answers[4].dump();
  // Had the refused import stored the file its path names, a second row would be listed.
  EXPECT_EQ(answers[4]["ok"].size(), 1u) << answers[4].dump();
}

TEST_F(AttachmentCommandArgs, TheComposersSourceTakesItsArrayFormAndNamesWhatItRefuses) {
  // This run has no unlock line, so the extraction answers while the vault is locked.
  auto ephemeral = [](const json& source) { return call("attachments|attachment_extract_ephemeral", {{"source", source}}); };
  // In the array form the position gives the meaning: tag, bytes, filename. The filename may be
  // null, which gives the name "Untitled", but it may not be left out.
  const std::vector<json> answers = headless_test::run_calls(
      root_, {ephemeral(json::array({"bytes", {104, 105}, "a.txt"})), ephemeral(json::array({"bytes", {104, 105}, nullptr})),
              ephemeral({{"kind", "path"}}), ephemeral({{"kind", "Bytes"}, {"bytes", {104}}}),
              ephemeral(json::array({"bytes", {104}}))});
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["ok"]["name"], "a.txt") << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["text"], "hi");
  EXPECT_EQ(answers[0]["ok"]["status"], "ok");
  EXPECT_EQ(answers[1]["ok"]["name"], "Untitled") << answers[1].dump();
  // Compared word for word, and refusals[i] belongs to answers[2 + i]. "Bytes" fails because the
  // tag is case-sensitive. The tag is not counted in the length: ["bytes", [104]] leaves 1 element
  // where 2 are expected.
  const char* refusals[] = {"unknown variant `path`, expected `bytes`", "unknown variant `Bytes`, expected `bytes`",
                            "invalid length 1, expected tuple variant EphemeralSource::bytes with 2 elements"};
  for (size_t i = 0; i < std::size(refusals); ++i) {
    const json& a = answers[2 + i];
    EXPECT_EQ(a["error"]["kind"], "InvalidArgs") << a.dump();
    EXPECT_EQ(a["error"]["detail"]["message"], refusals[i]) << a.dump();
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
