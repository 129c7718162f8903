// Interop with an independent rebuild of the sharing records in node
// (tests/oracles/sharing/interop.mjs over @noble, installed by
// scripts/test-oracles-setup), run as a real process: the hybrid signatures
// of our packages, rosters (person- and device-signed) and retirement
// statements verify there and a changed byte does not; our person wraps
// open there; its person's fingerprint, signatures and group package verify
// here, and the package's wrap opens to its group key.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/membership/member_vault.h"
#include "protocol/context_labels.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds signed records and key wraps with our functions, sends them to a node program in a single
// JSON request, and compares its verdicts with the expected ones. The records and wraps that
// program makes in return are then checked with our own verifying and opening functions. Answers
// are matched to the request by position, so the expected arrays must follow the order in which
// the request lists its entries. The fixed seeds give the same two persons on each run.
struct Seeds {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
};
// Different factors and a different b keep the seeds apart: for 1 they start at 7, 11 and 13, for
// 2 at 14, 22 and 26. Values above 255 wrap to a byte.
Seeds seeds_of(uint8_t b) {
  Seeds s;
  for (size_t i = 0; i < 64; ++i) s.kem[i] = uint8_t(b * 7 + i);
  for (size_t i = 0; i < 32; ++i) s.ed[i] = uint8_t(b * 11 + i), s.dsa[i] = uint8_t(b * 13 + i);
  return s;
}
std::string hx(ByteView b) { return hex_lower(b); }
// The oracle uses the same short names for the keys it sends back under "owner".
json keys_json(const PersonPublicKeys& k) {
  return {{"ek", hx(k.ml_kem_encapsulation_key)}, {"ed_pk", hx(k.ed25519_public_key)}, {"dsa_vk", hx(k.ml_dsa_verifying_key)}};
}
// Malformed hex becomes an empty buffer, which the size checks on the decoded signatures then
// catch.
Bytes unhex(const std::string& s) { return decode_hex_vec(s).value_or(Bytes{}); }
ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Runs the oracle on the request; none when it is skipped (no node, or the
// packages not installed), with the reason in `why`.
std::optional<json> run_oracle(const json& request, std::string& why) {
  const fs::path dir = fs::temp_directory_path() / ("zuvo-interop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "request.json";
  // The temporary stream closes here, so the request is complete before the oracle opens it.
  std::ofstream(file) << request.dump();
  const std::string src = ZUVO_SOURCE_DIR;
  // The single quotes keep paths with spaces in one piece for the shell.
  const std::string cmd = "sh '" + src + "/tests/oracles/run' '" + src + "/tests/oracles/sharing' @noble/post-quantum " +
                          "interop.mjs '" + file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the oracle and returns a wait status, which is why the exit code is read
  // through the W macros. The -1 for a failed popen does not count as a normal exit, so it is
  // reported as a failure and not as a skip.
  const int status = pipe ? pclose(pipe) : -1;
  // The request file may go only now, after the process that reads it has ended.
  fs::remove_all(dir);
  // Exit status 77 means skipped, and the text on standard output is the reason. Any other nonzero
  // status fails the test.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    why = out;
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "oracle failed: " << out;
  // With exceptions off, output that is not JSON gives a discarded value, so the failure message
  // can show the raw text.
  auto parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
}

// The label is not part of a SignedRecord, so the caller states it. This lets the test present a
// genuine record under a label it was not signed for.
json record_json(const SignedRecord& r, std::string label, std::span<const uint8_t> ed_pk, std::span<const uint8_t> vk) {
  return {{"label", label},
          {"payload", hx(r.payload)},
          {"ed_sig", hx(r.signature.ed25519)},
          {"dsa_sig", hx(r.signature.ml_dsa)},
          {"ed_pk", hx(ByteView(ed_pk.data(), ed_pk.size()))},
          {"dsa_vk", hx(ByteView(vk.data(), vk.size()))}};
}

TEST(SharingInterop, OurRecordsVerifyAndOurWrapsOpenThereAndTheirsHere) {
  const Seeds os = seeds_of(1), ms = seeds_of(2);
  const PersonKeypair owner = person_keypair_from_seed(os.kem, os.ed, os.dsa);
  const PersonKeypair member = person_keypair_from_seed(ms.kem, ms.ed, ms.dsa);
  std::array<uint8_t, 16> account{};
  for (size_t i = 0; i < 16; ++i) account[i] = uint8_t(0xa0 + i);
  std::array<uint8_t, 32> group_key{};
  group_key.fill(0x5c);

  // Our records: a package for the member, a roster signed by the owner's
  // person key and one signed by a device, a retirement statement.
  auto package = sign_group_package(owner, member.public_keys(), group_key, account, 3, std::nullopt);
  ASSERT_TRUE(package);
  GroupRosterPayload roster;
  roster.account_number_hash_hex = hx(account);
  roster.group_key_epoch = 3;
  roster.owner_fingerprint_hex = hx(owner.fingerprint());
  GroupRosterMember o;
  // The owner's member entry repeats the roster's owner fingerprint and carries the public keys
  // belonging to it.
  o.fingerprint_hex = roster.owner_fingerprint_hex;
  o.display_name = "Owner";
  o.role = GroupRosterRole::Owner;
  o.member_kem_ek_hex = hx(owner.ml_kem_encapsulation_key());
  o.member_ed_pk_hex = hx(owner.ed25519_public_key());
  o.member_mldsa_vk_hex = hx(owner.ml_dsa_verifying_key());
  roster.members.push_back(o);
  auto roster_v1 = sign_group_roster_v1(owner, roster);
  std::array<uint8_t, 32> dev_ed{}, dev_dsa{};
  dev_ed.fill(0x31);
  dev_dsa.fill(0x32);
  // The same roster content is signed a second time, now from the device's seeds instead of the
  // owner's person key.
  auto roster_v2 = sign_group_roster_v2(DeviceSigningSeeds{dev_ed, dev_dsa}, roster);
  auto statement = encode_retirement_statement(3, 4, RetirementIdKind::AccountHash, account);
  ASSERT_TRUE(roster_v1 && roster_v2 && statement);
  auto retirement = sign_retirement_statement(owner, *statement);
  ASSERT_TRUE(retirement);
  std::array<uint8_t, 32> dev_pk{};
  {
    // Signing takes only the device's seeds, so the public half that the oracle needs is derived
    // here from the same Ed25519 seed. The secret half is dropped with the block.
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(dev_pk.data(), sk.data(), dev_ed.data());
  }
  const MlDsaPublicKey dev_vk = ml_dsa_65_keygen(dev_dsa).public_key;
  const auto ed = owner.ed25519_public_key();
  const auto vk = owner.ml_dsa_verifying_key();
  // The flipped bit goes into a copy, so the original package still verifies in the same request.
  SignedRecord tampered{package->payload, package->signature};
  tampered.payload[5] ^= 1;
  // The record itself is unchanged; it fails only because the request presents it as a package.
  SignedRecord wrong_label{retirement->payload, retirement->signature};

  // Our wraps: the package's group key and a second key wrapped the same way.
  auto payload = open_group_package(owner.public_keys(), *package);
  ASSERT_TRUE(payload);
  std::array<uint8_t, 32> items_key{};
  items_key.fill(0x6d);
  auto items_wrap = wrap_key_for_person(member.public_keys(), items_key, account);
  ASSERT_TRUE(items_wrap);
  Bytes broken = encode_person_wrap(*items_wrap);
  // One changed bit in the last byte must make the whole wrap unopenable.
  broken.back() ^= 1;
  // The oracle gets the member's seeds, not the finished keypair, so it has to derive the same
  // private keys by itself before a wrap can open.
  const json seeds = {{"kem_seed", hx(ms.kem)}, {"ed_seed", hx(ms.ed)}, {"dsa_seed", hx(ms.dsa)}, {"account", hx(account)}};
  auto open_entry = [&](const std::string& wrap_hex) {
    json e = seeds;
    e["wrap"] = wrap_hex;
    return e;
  };

  const std::string body = "a roster body the oracle signs";
  const Bytes theirs_message(body.begin(), body.end());
  // "verify" lists four genuine records, then the changed payload, the retirement under the
  // package label and the device roster under the person roster's label. "open" lists the group
  // key's wrap, the items key's wrap and the broken one.
  json request = {
      {"fingerprints", {keys_json(owner.public_keys()), keys_json(member.public_keys())}},
      {"verify",
       {record_json(*package, "packageV1", ed, vk), record_json(*roster_v1, "rosterV1", ed, vk),
        record_json(*roster_v2, "rosterV2", dev_pk, dev_vk), record_json(*retirement, "retirementV1", ed, vk),
        record_json(tampered, "packageV1", ed, vk), record_json(wrong_label, "packageV1", ed, vk),
        record_json(*roster_v2, "rosterV1", dev_pk, dev_vk)}},
      {"open", {open_entry(payload->wrapped_group_key_hex), open_entry(hx(encode_person_wrap(*items_wrap))),
                open_entry(hx(broken))}},
      {"make",
       {{"recipient", keys_json(member.public_keys())},
        {"account", hx(account)},
        {"epoch", 7},
        {"messages", {{{"label", "rosterV1"}, {"payload", hx(theirs_message)}}}}}},
  };
  std::string why;
  auto answer = run_oracle(request, why);
  if (!answer) GTEST_SKIP() << why;

  EXPECT_EQ((*answer)["fingerprints"], json({hx(owner.fingerprint()), hx(member.fingerprint())}));
  // The four genuine records come first; the three false answers are the changed byte and the two
  // wrong labels, in request order.
  EXPECT_EQ((*answer)["verified"], json({true, true, true, true, false, false, false}));
  // A wrap that does not open is answered with null in its place, so the third entry has to be
  // null.
  EXPECT_EQ((*answer)["opened"], json({hx(group_key), hx(items_key), nullptr}));

  // Theirs, judged here.
  const json& made = (*answer)["made"];
  auto their_keys = parse_person_public_keys(std::string(made["owner"]["ek"]), std::string(made["owner"]["ed_pk"]),
                                             std::string(made["owner"]["dsa_vk"]));
  ASSERT_TRUE(their_keys);
  // Our fingerprint is computed from the three public keys received, so equality shows that both
  // sides hash the same bytes.
  EXPECT_EQ(hx(their_keys->fingerprint), made["owner"]["fingerprint"]);
  HybridSignature sig;
  const Bytes ed_sig = unhex(made["signatures"][0]["ed_sig"]), dsa_sig = unhex(made["signatures"][0]["dsa_sig"]);
  // The signature fields have a fixed size, so the lengths must match before the copies below
  // write into them.
  ASSERT_EQ(ed_sig.size(), sig.ed25519.size());
  ASSERT_EQ(dsa_sig.size(), sig.ml_dsa.size());
  std::copy(ed_sig.begin(), ed_sig.end(), sig.ed25519.begin());
  std::copy(dsa_sig.begin(), dsa_sig.end(), sig.ml_dsa.begin());
  // What gets signed is the label's text followed directly by the payload; the oracle was sent the
  // payload and the label's name.
  const Bytes signed_message = concat_bytes(text_bytes(labels::kSignGroupRosterV1), theirs_message);
  EXPECT_TRUE(verify_person_signature(*their_keys, signed_message, sig));
  Bytes other = signed_message;
  other.back() ^= 1;
  EXPECT_FALSE(verify_person_signature(*their_keys, other, sig));

  // Their package for our member: it verifies against their code, names our
  // member and opens to their group key.
  SignedRecord theirs;
  theirs.payload = unhex(made["package"]["payload"]);
  const Bytes ped = unhex(made["package"]["ed_sig"]), pdsa = unhex(made["package"]["dsa_sig"]);
  ASSERT_EQ(pdsa.size(), theirs.signature.ml_dsa.size());
  std::copy(ped.begin(), ped.end(), theirs.signature.ed25519.begin());
  std::copy(pdsa.begin(), pdsa.end(), theirs.signature.ml_dsa.begin());
  // The account and epoch 7 are those the request asked the oracle to use.
  auto key = sync::check_claimed_invite(*their_keys, member, theirs, account, 7);
  ASSERT_TRUE(key) << int(key.error());
  EXPECT_EQ(hx(key->view()), made["group_key"]);
  // The same package must be refused when judged against another person's keys, even though the
  // recipient, account and epoch are right.
  EXPECT_FALSE(sync::check_claimed_invite(owner.public_keys(), member, theirs, account, 7));  // not our owner
  auto their_wrap = decode_person_wrap_hex(std::string(made["wrap"]));
  ASSERT_TRUE(their_wrap);
  // The associated data ties the wrap to this member's fingerprint and this account, so both sides
  // have to build it identically for the wrap to open.
  auto opened = open_from_person(member, *their_wrap, person_wrap_items_key_aad(member.fingerprint(), AccountHash::from(account)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(hx(opened->view()), made["group_key"]);
}

}  // namespace
}  // namespace zuvo
