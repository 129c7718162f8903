// A migrated vault taken apart by an independent rebuild in node
// (tests/oracles/sharing/interop.mjs over @noble, installed by
// scripts/test-oracles-setup), run as a real process: from the "ZUV6"
// vault.meta and the owner key alone it opens the group key and the items
// key, opens the sealed roster, verifies its hybrid signature under the
// owner's person keys, and opens each carried-over member's group key with
// that member's own seeds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tests/core/vault_migrate/migration_fixture.h"

namespace zuvo::migration_test {
namespace {

using json = nlohmann::json;

std::optional<json> run_oracle(const json& request, std::string& why) {
  const fs::path dir = fs::temp_directory_path() / ("zuvo-migration-oracle-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "request.json";
  std::ofstream(file) << request.dump();
  const std::string src = ZUVO_SOURCE_DIR;
  const std::string cmd = "sh '" + src + "/tests/oracles/run' '" + src + "/tests/oracles/sharing' @noble/post-quantum " +
                          "interop.mjs '" + file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pipe ? pclose(pipe) : -1;
  fs::remove_all(dir);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    why = out;
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "oracle failed: " << out;
  auto parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

json seeds_json(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  for (size_t i = 0; i < 64; ++i) kem[i] = uint8_t(b * 7 + i);
  for (size_t i = 0; i < 32; ++i) ed[i] = uint8_t(b * 11 + i), dsa[i] = uint8_t(b * 13 + i);
  return {{"kem_seed", hex_lower(kem)}, {"ed_seed", hex_lower(ed)}, {"dsa_seed", hex_lower(dsa)}};
}

using MigrationOracle = MigrationFixture;

TEST_F(MigrationOracle, TheMigratedRecordOpensAndVerifiesInNoble) {
  // person_of(b) and seeds_json(b) are the same person.
  const PersonKeypair member = person_of(2), gone = person_of(3);
  RosterMemberEntry deleted = roster_entry(gone, "Gone");
  deleted.deleted = true;
  put_membership_roster({roster_entry(member, "Member"), deleted});
  write_meta();
  write_stores();
  unlock_vault();
  auto out = migrate(io, owner_person, "Owner");
  ASSERT_TRUE(out) << int(out.error());
  const Bytes meta_bytes = read_all(root / "vault.meta");

  json request = {{"migrated",
                   {{"meta", hex_lower(meta_bytes)},
                    {"owner_key", hex_lower(written.root_key.view())},
                    {"owner",
                     {{"ed_pk", hex_lower(owner_person.ed25519_public_key())},
                      {"dsa_vk", hex_lower(owner_person.ml_dsa_verifying_key())}}},
                    {"members", json::array({seeds_json(2), seeds_json(3)})}}}};
  std::string why;
  auto answer = run_oracle(request, why);
  if (!answer) GTEST_SKIP() << why;
  const json& m = (*answer)["migrated"];
  EXPECT_EQ(m["magic"], "ZUV6");
  EXPECT_EQ(m["layout"], json::array({2, 0}));
  EXPECT_EQ(m["epoch"], 1);
  EXPECT_EQ(m["length_ok"], true);
  EXPECT_EQ(m["group_key"], hex_lower(out->group_key.view()));
  EXPECT_EQ(m["items_key"], hex_lower(written.items_key.view()));
  EXPECT_EQ(m["roster_length_ok"], true);
  EXPECT_EQ(m["roster_verified"], true);

  // The payload they verified is the one the landed verification accepts.
  auto ext = decode_meta_gen6(meta_bytes);
  ASSERT_TRUE(ext);
  auto record = open_group_roster(out->group_key.span(), id(), 1, ext->roster_extension);
  ASSERT_TRUE(record);
  EXPECT_EQ(m["roster"], as_text(record->payload));
  EXPECT_TRUE(verify_group_roster(RosterOwnerTrust{owner_person.public_keys(), {}}, *record, id()));

  // The live member opens the group key there; the deleted one has no row.
  EXPECT_EQ(m["members_opened"][hex_lower(member.fingerprint())], hex_lower(out->group_key.view()));
  EXPECT_TRUE(m["members_opened"][hex_lower(gone.fingerprint())].is_null());
}

}  // namespace
}  // namespace zuvo::migration_test
