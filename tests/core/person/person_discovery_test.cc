// The person's vault listing against zuvo_test_server answering the listing
// and the vault.meta requests with the rows a case needs: adoption into a
// new folder, a second row of the same account finding that folder, a
// member's vault found and never adopted, the limit of adoptions a call,
// and what a failed adoption leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "core/enrol/server_peer.h"
#include "core/person/person_vault.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/unlock/vault_writer.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using enrol_test::TestServer;
using nlohmann::json;
using test_support::run;

std::string b64(const Bytes& b) { return base64_encode(b); }
std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using person_test::DirProvider;

// The app folder under test lies inside the server's folder. Tests first set the answers with rows
// and meta_answer, then call list, and judge the outcome by the entries, the folders on disk and
// the server's log.
class PersonDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sync_test::make_temp_dir("person-discovery");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    server_ = std::make_unique<TestServer>(dir_);
    ASSERT_TRUE(server_->up());
    root_ = dir_ / "app";
    fs::create_directories(root_);
    // A registered record with a token is the precondition for listing. The last test replaces it
    // with one whose token is empty.
    PersonAuth auth;
    auth.person_id_hex = std::string(32, 'a');
    auth.device_id_hex = std::string(32, 'b');
    auth.registered = true;
    auth.token_hex = std::string(64, 'c');
    std::ofstream(root_ / "person-auth.json") << encode_person_auth(auth);
    std::ofstream(root_ / "sync-config.json") << encode_sync_config_file({server_->plain_url(), {}, {}});
    account_.fill(0x42);
    // A genuine vault.meta for account_, whose 16 bytes are all 0x42. Adoption checks the account,
    // so rows must name that hash for this file to be accepted.
    meta_ = unlock_test::write_vault(unlock_test::Gen::ZUV8, "pw", unlock_test::smallest_kdf(), 1, account_).meta;
  }
  void TearDown() override {
    // The server goes first, since its files lie in the folder deleted next.
    server_.reset();
    fs::remove_all(dir_);
  }
  void rows(const json& list) {
    // With count -1 the rule keeps answering, so one call serves several listings in a test.
    // Changing the rows midway takes clear_faults first.
    server_->fault({{"method", "GET"}, {"path", "/b2b/vaults"}, {"status", 200}, {"count", -1},
                    {"body_json", {{"vaults", list}}}});
  }
  void meta_answer(int status) {
    json rule = {{"method", "GET"}, {"path", "/vault.meta"}, {"status", status}, {"count", -1}};
    // Only the 200 answer has a body; other statuses stand for a refusal.
    if (status == 200) rule["body_b64"] = b64(meta_);
    server_->fault(rule);
  }
  Result<std::vector<PersonVaultEntry>, SyncCommandError> list(VaultIo& io) {
    // Paths, state and context are new for each call, so a folder found by a later listing was
    // found on disk and not remembered from the earlier one.
    DirProvider paths(root_);
    VaultRuntimeState state;
    PersonContext ctx{paths, io, state};
    return run(list_person_vaults(ctx));
  }
  std::vector<fs::path> folders() {
    std::vector<fs::path> out;
    // The vaults folder doesn't exist before the first adoption, and directory_iterator throws on
    // a missing path. The order of entries is unspecified, so tests use folders()[0] only where
    // there is one folder.
    if (fs::exists(root_ / "vaults"))
      for (const auto& e : fs::directory_iterator(root_ / "vaults")) out.push_back(e.path());
    return out;
  }
  size_t meta_requests() {
    server_->settle_log();  // the last answer's entry may still be on its way
    size_t n = 0;
    for (const auto& p : server_->logged_paths()) n += p == "/vault.meta";
    return n;
  }

  fs::path dir_, root_;
  std::unique_ptr<TestServer> server_;
  std::array<uint8_t, 16> account_{};
  Bytes meta_;
};

TEST_F(PersonDiscovery, AdoptsOnceAndFindsTheAdoptedFolderAgain) {
  const std::string hex = hex_lower(ByteView(account_));
  // The first and last rows name one account in different case, with an unreadable hash between
  // them. The bad row must neither stop the listing nor vanish from it.
  rows(json::array({{{"account_hash_hex", hex}, {"role", "owner"}},
                    {{"account_hash_hex", "not hex"}, {"role", "member"}},
                    {{"account_hash_hex", upper(hex)}, {"role", "owner"}}}));
  meta_answer(200);
  auto listed = list(local_vault_io());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  ASSERT_TRUE((*listed)[0].vault_id);
  EXPECT_FALSE((*listed)[1].vault_id);
  EXPECT_EQ((*listed)[2].vault_id, (*listed)[0].vault_id);
  EXPECT_EQ((*listed)[2].account_hash_hex, upper(hex));  // passed on as sent
  ASSERT_EQ(folders().size(), 1u);
  // The third row caused no second download: it matched the folder that the first row had just
  // created.
  EXPECT_EQ(meta_requests(), 1u);
  auto state = run(load_sync_state(local_vault_io(), folders()[0]));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->namespace_hex, hex);
  // The comparison stops where the vault id begins, because that id is newly made on each run.
  // What is pinned is the key order: account hash, role, vault id.
  const std::string first = R"([{"account_hash_hex":")" + hex + R"(","role":"owner","vault_id":")";
  EXPECT_EQ(person_vault_entries_json(*listed).dump().substr(0, first.size()), first);
}

// A vault the person holds as a member is the folder its acceptance made,
// or none: the listing never brings one of its own.
TEST_F(PersonDiscovery, AMemberVaultIsFoundButNotAdopted) {
  const std::string hex = hex_lower(ByteView(account_));
  rows(json::array({{{"account_hash_hex", hex}, {"role", "member"}}}));
  // The server would hand out a good vault.meta, so the missing folder below comes from the role
  // and not from a refused request.
  meta_answer(200);
  auto listed = list(local_vault_io());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].vault_id);
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(meta_requests(), 0u);

  const std::string id = "01900000-0000-7000-8000-000000000001";
  // The folder gets vault.meta and no sync-state.json, so the match has to come from the account
  // inside vault.meta. The folder's name is then the vault id.
  fs::create_directories(root_ / "vaults" / id);
  std::ofstream(root_ / "vaults" / id / "vault.meta", std::ios::binary)
      .write(reinterpret_cast<const char*>(meta_.data()), std::streamsize(meta_.size()));
  listed = list(local_vault_io());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].vault_id, id);
  EXPECT_EQ(folders().size(), 1u);
}

TEST_F(PersonDiscovery, AFailedAdoptionLeavesAFolderOnlyWhenItHoldsVaultMeta) {
  const std::string hex = hex_lower(ByteView(account_));
  rows(json::array({{{"account_hash_hex", hex}, {"role", "owner"}}}));
  meta_answer(200);
  test_support::FaultyIo io;
  // The folder is created before vault.meta is written, so this failure must take the empty folder
  // away again. The listing as a whole still succeeds, with the row lacking a vault id.
  io.fail_write = [](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "vault.meta") return IoFailureKind::Other;
    return std::nullopt;
  };
  auto listed = list(io);
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].vault_id);
  EXPECT_TRUE(folders().empty());

  // The state write fails after vault.meta is there: the folder stays, and
  // the next listing finds it and records the namespace.
  io.fail_write = [](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "sync-state.json") return IoFailureKind::Other;
    return std::nullopt;
  };
  listed = list(io);
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].vault_id);
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_TRUE(fs::exists(folders()[0] / "vault.meta"));
  // The same row now heals with working io: the folder left behind is matched, its name becomes
  // the vault id, and the namespace that could not be written earlier is stored.
  listed = list(local_vault_io());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].vault_id, folders()[0].filename().string());
  EXPECT_EQ(run(load_sync_state(local_vault_io(), folders()[0]))->namespace_hex, hex);
}

TEST_F(PersonDiscovery, RefusedMetaAndTheAdoptionLimit) {
  // Sixty distinct accounts, filled with the bytes 0 to 59, go past the limit of 50 adoptions in
  // one call.
  json list60 = json::array();
  for (int i = 0; i < 60; ++i) {
    std::array<uint8_t, 16> a{};
    a.fill(uint8_t(i));
    list60.push_back({{"account_hash_hex", hex_lower(ByteView(a))}, {"role", "owner"}});
  }
  rows(list60);
  meta_answer(404);
  auto listed = list(local_vault_io());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 60u);
  for (const auto& e : *listed) EXPECT_FALSE(e.vault_id);
  // Refused attempts use up the limit too: all 50 got a 404, and the last ten rows are listed
  // without being asked for.
  EXPECT_EQ(meta_requests(), 50u);
  EXPECT_TRUE(folders().empty());

  // A vault.meta of another account, or of a generation not held by a
  // person, is not adopted.
  server_->clear_faults();
  // The counts start afresh, and the earlier rules had to go because they would keep answering
  // with the sixty rows and the 404.
  server_->clear_log();
  // The row names an account of zero bytes, while the served file belongs to the 0x42 account. The
  // download succeeds, and the mismatch alone prevents the adoption.
  rows(json::array({{{"account_hash_hex", std::string(32, '0')}, {"role", "owner"}}}));
  meta_answer(200);
  listed = list(local_vault_io());
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].vault_id);
  EXPECT_TRUE(folders().empty());

  // Without a token nothing is asked.
  std::ofstream(root_ / "person-auth.json") << R"({"person_id_hex":"","device_id_hex":"","registered":true,)"
                                               R"("token_hex":"","kem_ek_hex":"","ed_pk_hex":"","mldsa_vk_hex":""})";
  // The record says registered is true, so it is the empty token that decides. The caller gets an
  // error here, not an empty list.
  EXPECT_EQ(list(local_vault_io()).error(), SyncCommandError::PersonSessionRequired);
}

}  // namespace
}  // namespace zuvo::sync
