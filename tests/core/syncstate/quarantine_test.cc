// Quarantined notes read back by name, corpus completeness and the
// published state of a vault.
#include <gtest/gtest.h>

#include "core/device_binding/binding_fixture.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/support/test_support.h"

namespace zuvo::sync {
namespace {

using binding_test::VaultFixture;
using binding_test::write_file;
using test_support::run;

constexpr std::string_view kUuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

TEST(QuarantineNames, OnlyTheQuarantineForm) {
  // The accepted form is a lowercase UUID, an optional hyphen with digits, and ".zuv". The number
  // does not belong to the id, so the plain name and the "-12" name give the same note.
  auto bare = note_id_from_file_name(std::string(kUuid) + ".zuv");
  ASSERT_TRUE(bare);
  EXPECT_EQ(note_id_from_file_name(std::string(kUuid) + "-12.zuv"), bare);
  EXPECT_EQ((*bare)[0], 0x01);
  // Some of these keep the length of a valid name while breaking its shape: the one with a moved
  // hyphen and the one starting with "../" both have 36 characters before ".zuv". A check of
  // length alone would let a path out of the directory through.
  for (const auto& name : std::vector<std::string>{"0190A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.zuv",
                                                   std::string(kUuid) + "-.zuv", std::string(kUuid) + "-1a.zuv",
                                                   std::string(kUuid) + ".txt", "x/" + std::string(kUuid) + ".zuv",
                                                   std::string(kUuid), "0190a1b2c3d4-7e5f-8a9b-0c1d2e3f4a5b-.zuv",
                                                   "../" + std::string(kUuid).substr(3) + ".zuv"})
    EXPECT_FALSE(note_id_from_file_name(name)) << name;
}

TEST(QuarantineRead, OpensWithTheVaultKeysAndItsOwnId) {
  VaultFixture vault(false);
  auto active = vault.state.slots.active_vault();
  ASSERT_TRUE(active);
  auto id = *note_id_from_file_name(std::string(kUuid) + ".zuv");
  const std::string text = "# Kept aside\n\nbody";
  // The record is bound to the vault's items key, the vault id and the note id, so all three must
  // match when it is read back.
  auto record = notes::encode_new_note(active->items_key.span(), active->meta_vault_id.bytes, id,
                                       ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(record);
  // Writes raw bytes in binary mode, and the stream closes with the statement, so the file is
  // complete before it is read.
  auto put = [&](const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(quarantine_dir(vault.root));
    std::ofstream(quarantine_dir(vault.root) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  put(std::string(kUuid) + "-2.zuv", *record);
  auto read = run(read_quarantined_file(vault.io, vault.root, vault.state, std::string(kUuid) + "-2.zuv"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, text);

  // The same record under another note's name does not open.
  std::string other = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c.zuv";
  put(other, *record);
  // The name ends in 5c instead of 5b. The id is taken from the file name, so the unchanged bytes
  // are opened with the wrong id and fail.
  EXPECT_EQ(run(read_quarantined_file(vault.io, vault.root, vault.state, other)).error(), SyncCommandError::Internal);
  // This name does not have the quarantine form. It gets the same error as a well-formed name
  // whose file does not exist, checked next.
  EXPECT_EQ(run(read_quarantined_file(vault.io, vault.root, vault.state, "missing.zuv")).error(),
            SyncCommandError::BadRequest);
  EXPECT_EQ(run(read_quarantined_file(vault.io, vault.root, vault.state, std::string(kUuid) + ".zuv")).error(),
            SyncCommandError::BadRequest);  // absent file
  // Removing the slot takes the vault's keys away. The file and its name are still good, so the
  // error changes to Internal and not to BadRequest.
  run(vault.state.slots.remove(vault.id));
  EXPECT_EQ(run(read_quarantined_file(vault.io, vault.root, vault.state, std::string(kUuid) + "-2.zuv")).error(),
            SyncCommandError::Internal);
}

TEST(QuarantineReports, CorpusAndPublishedState) {
  VaultFixture vault(false);
  // No state file has been written yet, which is reported as no enrolment and kept apart from a
  // state that does not prove completeness.
  EXPECT_EQ(run(corpus_complete(vault.io, vault.root)), CorpusCompleteness::NoEnrolment);
  auto state = run(published_state(vault.io, vault.root));
  EXPECT_EQ(state, (PublishedState{false, std::nullopt, std::nullopt, false}));
  // Missing values are written as null and not left out, so a reader finds all four keys every
  // time.
  EXPECT_EQ(published_state_json(state).dump(),
            R"({"published":false,"namespace_hex":null,"published_at_ms":null,"person_born":false})");

  write_file(vault.root / "sync-state.json", R"({"device_id_hex":"00","corpus_complete":false})");
  // The state decodes but says false, so the vault is enrolled and its corpus is not proven
  // complete.
  EXPECT_EQ(run(corpus_complete(vault.io, vault.root)), CorpusCompleteness::NotProven);
  write_file(vault.root / "sync-state.json",
             R"({"device_id_hex":"00","corpus_complete":true,"namespace_hex":"ab","published_at_ms":9})");
  EXPECT_EQ(run(corpus_complete(vault.io, vault.root)), CorpusCompleteness::Complete);
  EXPECT_EQ(run(published_state(vault.io, vault.root)), (PublishedState{true, "ab", 9, false}));
  write_file(vault.root / "sync-state.json", R"({"cursor":null})");
  // A state file that does not decode counts as not proven, not as no enrolment, because the file
  // is there.
  EXPECT_EQ(run(corpus_complete(vault.io, vault.root)), CorpusCompleteness::NotProven);
  write_file(vault.root / "sync-token", "00ff\n");
  // The token file alone would mean published, but it is consulted only when there is no state
  // file. Removing the state file below turns the answer to true.
  EXPECT_FALSE(run(published_state(vault.io, vault.root)).published);  // an undecodable state wins
  std::filesystem::remove(vault.root / "sync-state.json");
  EXPECT_TRUE(run(published_state(vault.io, vault.root)).published);  // the device token

  VaultFixture shared(true);  // "ZUV8": born in a person's account
  // No state file is written for this vault in the test, so person_born follows from the vault
  // itself and not from its sync state.
  EXPECT_TRUE(run(published_state(shared.io, shared.root)).person_born);
}

}  // namespace
}  // namespace zuvo::sync
