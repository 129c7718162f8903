// The live commands' refusals through zuvo_headless: ids that are not strict
// note ids, notes that are missing, drawn, of another id or not records at
// all, a patch guarded by the hash of a text that is no longer the note's,
// an unguarded patch under a malformed hash (and its log line), and a close
// while no vault is unlocked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "desktop/synccycle/two_devices.h"
#include "protocol/hex.h"

namespace zuvo::synccycle_test {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
std::string sha_hex(const std::string& text) {
  return sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class LiveErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("live-errors");
    a_ = std::make_unique<Device>(dir_ / "a");
    json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
    ASSERT_TRUE(ticket.is_object());
    vault_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
    a_->ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
  }
  void TearDown() override {
    a_.reset();
    if (HasFailure()) std::cerr << "kept " << dir_ << "\n";
    else if (!dir_.empty()) ::zuvo::headless_test::remove_root(dir_);
  }
  json kind(const char* k) const { return json{{"error", {{"kind", k}}}}; }
  fs::path note_file(const std::string& id) const { return a_->vault(vault_) / "notes" / (id + ".zuv"); }
  fs::path dir_;
  std::unique_ptr<Device> a_;
  std::string vault_;
};

TEST_F(LiveErrors, OpeningRefusesWhatIsNotAnOpenableNote) {
  const std::string note = a_->create("# Plain\n\ntext\n");
  const std::string drawing = a_->create("---\nkind: drawing\n---\n# Sketch\n");
  // Upper-case ids name no note, for every command that parses one.
  for (const char* cmd : {"live|live_session_open", "live|live_session_read", "live|live_session_close",
                          "live|live_session_take_remote_splices"})
    EXPECT_EQ(a_->call(cmd, {{"noteId", upper(note)}}), kind("InvalidNoteId")) << cmd;
  EXPECT_EQ(a_->call("live|live_session_patch_frontmatter", {{"noteId", upper(note)}, {"markdown", "x"}}),
            kind("InvalidNoteId"));
  // A strict id whose file is not there.
  const std::string missing = "0190a000-0000-7000-8000-0000000000cd";
  EXPECT_EQ(a_->call("live|live_session_open", {{"noteId", missing}}), kind("NoteNotFound"));
  // A drawing is never opened for co-editing, and leaves no session behind.
  EXPECT_EQ(a_->call("live|live_session_open", {{"noteId", drawing}}), kind("DrawingNotApplicable"));
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", drawing}}), kind("NotOpen"));
  // Another note's record under this name, and plain text where a record belongs.
  const std::string copied = "0190a000-0000-7000-8000-0000000000ce";
  fs::copy_file(note_file(note), note_file(copied));
  EXPECT_EQ(a_->call("live|live_session_open", {{"noteId", copied}}), kind("CannotDecrypt"));
  const std::string plain = "0190a000-0000-7000-8000-0000000000cf";
  std::ofstream(note_file(plain), std::ios::binary) << "# A plain Markdown note\n\nno record around it\n";
  EXPECT_EQ(a_->call("live|live_session_open", {{"noteId", plain}}), kind("CannotDecrypt"));
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", plain}}), kind("NotOpen"));
}

TEST_F(LiveErrors, APatchGuardedByAStaleHashIsRefusedAndAMalformedOneIsLogged) {
  const std::string first = "# Guarded\n\nfirst\n";
  const std::string note = a_->create(first);
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  json patched = a_->call("live|live_session_patch_frontmatter",
                          {{"noteId", note}, {"markdown", "# Guarded\n\nsecond\n"}, {"expectedBaseHashHex", sha_hex(first)}});
  ASSERT_TRUE(patched.contains("ok")) << patched.dump();
  const std::string now = patched["ok"];
  // The guard still names the first text: refused, the document unchanged.
  EXPECT_EQ(a_->call("live|live_session_patch_frontmatter",
                     {{"noteId", note}, {"markdown", "# Guarded\n\nthird\n"}, {"expectedBaseHashHex", sha_hex(first)}}),
            kind("BaseMismatch"));
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", note}})["ok"], now);
  // An upper-case digest is no guard: the patch goes on, and says so in the log.
  json unguarded = a_->call("live|live_session_patch_frontmatter",
                            {{"noteId", note}, {"markdown", "# Guarded\n\nfourth\n"}, {"expectedBaseHashHex", upper(sha_hex(first))}});
  ASSERT_TRUE(unguarded.contains("ok")) << unguarded.dump();
  EXPECT_NE(unguarded["ok"].get<std::string>().find("fourth"), std::string::npos);
  EXPECT_EQ(a_->read(note).find("fourth") != std::string::npos, true);
  a_.reset();
  const std::string log = headless_test::read_log(dir_ / "a");
  EXPECT_NE(log.find("guard skipped"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_NE(log.find("malformed_hash"), std::string::npos);
}

// The lock's hook drops every live session; a close that comes before it
// finds no unlocked vault, one after it no session. Neither writes.
TEST_F(LiveErrors, ACloseWithNoUnlockedVaultWritesNothing) {
  const std::string note = a_->create("# Kept\n\nas it was\n");
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  a_->ok("vault-unlock|lock");
  const json closed = a_->call("live|live_session_close", {{"noteId", note}});
  EXPECT_TRUE(closed == kind("VaultNotUnlocked") || closed == kind("NotOpen")) << closed.dump();
  a_->ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", note}}), kind("NotOpen"));
  EXPECT_EQ(a_->read(note), "# Kept\n\nas it was\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
