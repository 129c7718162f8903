// Two persons, owner O and member M, each with their own zuvo_headless
// process, folders and keyring, against zuvo_test_server: O invites M by
// person code into a person-held vault; M lists the invite, accepts it
// with O's owner code and holds the vault as an unlocked member vault; M
// syncs it, reads O's notes, and edits made apart on both converge. M's
// second device joins with an invite id and the account, taking the owner
// code from M's own profile, and reaches the same state.
// Declines, a failed upload that can be sent again, packages and rosters
// the server swaps in, and a wrong owner code are refused with nothing
// installed. The server's store holds no note text. M's member credentials
// (the password from the acceptance, a PIN set later) open the vault after
// a lock; five wrong PINs wipe the PIN, an attempts file that cannot be read
// wipes nothing, and forgetting the person wipes every member credential.
#include <algorithm>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

// Where the middle byte of the sealed roster stands in a vault.meta.
size_t roster_middle(const std::string& meta) {
  const Bytes bytes = bytes_of(meta);
  std::optional<Bytes> roster;
  if (auto ext = parse_vault_meta_ext(bytes)) roster = ext->roster_extension;
  else if (auto gen7 = decode_meta_gen7(bytes)) roster = gen7->ext.roster_extension;
  if (!roster || roster->empty()) return std::string::npos;
  auto found = std::search(bytes.begin(), bytes.end(), roster->begin(), roster->end());
  if (found == bytes.end()) return std::string::npos;
  return size_t(found - bytes.begin()) + roster->size() / 2;
}

// M reads what O wrote before M joined; then both work while the server is
// away, on notes of their own and on the same note, and converge.
TEST_F(SharedVault, AMemberReadsTheOwnersNotesAndEditsMadeApartConverge) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  const std::string shared = o_.device->create("# Shared\n\nfirst line\n");
  const std::string plans = o_.device->create("# Plans\nthe owner's private line");
  o_.device->sync();
  json made = invite(*o_.device, m_.code);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  o_.device->sync();  // publishes the roster that names M
  const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  json joined = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  Device& o = *o_.device;
  Device& m = *m_.device;

  // The member's first cycle brings the owner's notes; it is a full cycle
  // (a member unable to sign heads would be "uploads_blocked").
  json first = m.sync();
  EXPECT_EQ(first["state"], "idle") << first.dump();
  EXPECT_EQ(m.ids(), (std::set<std::string>{shared, plans}));
  EXPECT_EQ(m.read(shared), "# Shared\n\nfirst line\n");
  EXPECT_EQ(m.read(plans), "# Plans\nthe owner's private line");

  // Apart: the server is away while both edit.
  server_.reset();
  o.update(shared, "# Shared\n\nfirst line\nadded by O\n");
  const std::string only_o = o.create("# Made by O\n");
  m.update(shared, "# Shared\n\nadded by M\nfirst line\n");
  const std::string only_m = m.create("# From M\n");
  EXPECT_EQ(m.call("sync|sync_now")["ok"]["state"], "error");
  restart_server();
  ASSERT_FALSE(HasFatalFailure());
  sync_until_quiet(m, o);

  const auto on_o = snapshot(o), on_m = snapshot(m);
  EXPECT_EQ(on_o, on_m);
  EXPECT_EQ(on_o.size(), 4u);
  EXPECT_TRUE(on_o.contains(only_o) && on_o.contains(only_m));
  const std::string merged = on_o.contains(shared) ? on_o.at(shared) : "";
  EXPECT_NE(merged.find("added by O"), std::string::npos) << merged;
  EXPECT_NE(merged.find("added by M"), std::string::npos) << merged;
  EXPECT_EQ(o.ok("sync|sync_head_fingerprint"), m.ok("sync|sync_head_fingerprint"));

  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const char* text : {"first line", "added by O", "added by M", "From M", "Made by O"})
      EXPECT_EQ(held.find(text), std::string::npos) << entry.path() << " holds " << text;
  }
}

TEST_F(SharedVault, InvitesAreAcceptedDeclinedAndSentAgainWhileForgeriesInstallNothing) {
  o_ = person("o");
  m_ = person("m");
  x_ = person("x");
  std::string ns;
  const std::string vault = owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  const std::string first = o_.device->create("# Plans\nthe owner's private line");
  const std::string second = o_.device->create("# List\nmilk and bread");
  o_.device->sync();

  // Without an endpoint nothing of the vault changes.
  const std::string meta_before = file_text(o_.device->vault(vault) / "vault.meta");
  o_.device->ok("sync|sync_set_endpoint", {{"endpointUrl", nullptr}});
  EXPECT_EQ(kind(invite(*o_.device, m_.code)), "NotConfigured");
  EXPECT_EQ(file_text(o_.device->vault(vault) / "vault.meta"), meta_before);
  o_.device->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});

  // An invite to M, and one to X whose package the server will later try
  // on M.
  json made = invite(*o_.device, m_.code);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(made["ok"]["member_fingerprint_hex"].get<std::string>().size(), 64u);
  EXPECT_EQ(std::string(made["ok"]["invite_wire"]).substr(0, 2), "00");
  json for_x = invite(*o_.device, x_.code);
  ASSERT_TRUE(for_x.contains("ok")) << for_x.dump();
  EXPECT_EQ(kind(invite(*o_.device, o_.code)), "BadRequest");  // not oneself
  o_.device->sync();

  json listed = m_.device->ok("sync|sync_person_list_invites");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["vault_account_hash_hex"], ns);
  EXPECT_EQ(listed[0]["claimed"], false);
  const std::string refused_invite = listed[0]["invite_id_hex"];

  // Refusals before any request: a weak password, an id that is no id.
  const size_t before = vault_count("m");
  EXPECT_EQ(kind(m_.device->call("sync|sync_person_accept_invite", {{"inviteIdHex", refused_invite},
                                                                   {"ownerCode", o_.code},
                                                                   {"phrase", m_.phrase},
                                                                   {"password", "short"}})),
            "BadRequest");
  EXPECT_EQ(kind(accept(m_, "../" + refused_invite, o_.code)), "BadRequest");
  // A wrong owner code: the package does not verify against it. The claim
  // stands, so the owner sends the invite again.
  EXPECT_EQ(kind(accept(m_, refused_invite, x_.code)), "BadRequest");
  EXPECT_EQ(vault_count("m"), before);
  EXPECT_EQ(m_.device->ok("sync|sync_person_list_invites")[0]["claimed"], true);
  json resent_first = invite(*o_.device, m_.code);
  ASSERT_TRUE(resent_first.contains("ok")) << resent_first.dump();
  std::string invite_id;
  for (const auto& i : m_.device->ok("sync|sync_person_list_invites"))
    if (i["invite_id_hex"] != refused_invite) invite_id = i["invite_id_hex"];
  ASSERT_EQ(invite_id.size(), 32u);

  // What the server swaps in is refused; these claims are the swaps'
  // answers, so the invite itself stays unclaimed.
  const std::string claim_path = "/b2b/invites/" + invite_id + "/claim";
  auto swapped_claim = [&](const std::string& package_hex) {
    server_->fault({{"path", claim_path},
                    {"status", 200},
                    {"body_json",
                     {{"payload_b64", b64(hex_to_bytes(package_hex))}, {"vault_account_hash_hex", ns},
                      {"token_hex", "00ff"}}}});
  };
  // Addressed to another person.
  swapped_claim(for_x["ok"]["invite_wire"]);
  EXPECT_EQ(kind(accept(m_, invite_id, o_.code)), "BadRequest");
  // A package that is no strict Base64: the log names the defect.
  server_->fault({{"path", claim_path},
                  {"status", 200},
                  {"body_json", {{"payload_b64", "Zh=="}, {"vault_account_hash_hex", ns}, {"token_hex", "00ff"}}}});
  EXPECT_EQ(kind(accept(m_, invite_id, o_.code)), "BadRequest");
  EXPECT_NE(headless_test::read_log(dir_ / "m").find(R"x(stage="accept_claim_payload_b64" error="InvalidLastSymbol(1, 104)")x"),
            std::string::npos);
  // Signed by another key: X's own invite into a vault of X's, for M.
  {
    std::string ns_x;
    owner_vault(x_, ns_x);
    json by_x = invite(*x_.device, m_.code);
    ASSERT_TRUE(by_x.contains("ok")) << by_x.dump();
    swapped_claim(by_x["ok"]["invite_wire"]);
    EXPECT_EQ(kind(accept(m_, invite_id, o_.code)), "BadRequest");
    // ... and for another vault, though signed by the one whose code M gives.
    swapped_claim(by_x["ok"]["invite_wire"]);
    EXPECT_EQ(kind(accept(m_, invite_id, x_.code)), "BadRequest");
  }
  // The right package with a roster that is not the one the owner sealed.
  {
    std::string meta = file_text(o_.device->vault(vault) / "vault.meta");
    // A byte inside the sealed roster: what follows it differs between
    // generations (a "ZUV7" file ends with its person wrap, which a member
    // never reads).
    const size_t at = roster_middle(meta);
    ASSERT_NE(at, std::string::npos) << "no roster in the owner's vault.meta";
    meta[at] = char(meta[at] ^ 0x20);
    swapped_claim(resent_first["ok"]["invite_wire"]);
    // Only the accept's fetch, which carries no bearer: O's own cycles,
    // which any poke may start, fetch the same path and query with O's.
    json meta_rule = server_->control(sync::HttpMethod::Post, "/faults",
                                      {{"method", "GET"}, {"path", "/vault.meta"}, {"query_contains", ns},
                                       {"bearer", false}, {"status", 200}, {"body_b64", b64(meta)}});
    ASSERT_TRUE(meta_rule.is_object() && meta_rule.contains("id")) << meta_rule.dump();
    EXPECT_EQ(o_.device->sync()["state"], "idle");  // one such cycle, leaving the rule in place
    EXPECT_EQ(kind(accept(m_, invite_id, o_.code)), "BadRequest");
    // ... and it was the accept that was served the altered roster.
    json rules = server_->control(sync::HttpMethod::Get, "/faults");
    int64_t hits = -1;
    if (rules.is_object())
      for (const auto& r : rules["rules"])
        if (r["id"] == meta_rule["id"]) hits = r["hits"];
    EXPECT_EQ(hits, 1) << rules.dump();
  }
  EXPECT_EQ(vault_count("m"), before);
  server_->clear_faults();
  for (const auto& i : m_.device->ok("sync|sync_person_list_invites")) {
    if (i["invite_id_hex"] == invite_id) {
      EXPECT_EQ(i["claimed"], false);
    }
  }

  json joined = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  const json& j = joined["ok"];
  EXPECT_EQ(j["vault_account_hash_hex"], ns);
  EXPECT_EQ(j["owner_fingerprint_hex"], made["ok"]["owner_fingerprint_hex"]);
  EXPECT_EQ(j["group_key_epoch"], 1);
  const std::string member_vault = j["vault_id"];
  EXPECT_EQ(vault_count("m"), before + 1);
  EXPECT_EQ(m_.device->ok("vault-unlock|vault_is_unlocked"), true);
  auto state = json::parse(file_text(m_.device->vault(member_vault) / "sync-state.json"));
  EXPECT_EQ(state["account_hash_hex"], ns);
  EXPECT_EQ(state["owner_identity_code"], o_.code);
  EXPECT_EQ(m_.device->ok("sync|sync_person_list_invites")[0]["claimed"], true);

  // Sent again to a live member: a new package and invite; M declines it.
  json again = invite(*o_.device, m_.code);
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  json mine = m_.device->ok("sync|sync_person_list_invites");
  std::string second_invite;
  for (const auto& i : mine)
    if (i["invite_id_hex"] != invite_id && i["invite_id_hex"] != refused_invite) second_invite = i["invite_id_hex"];
  ASSERT_FALSE(second_invite.empty()) << mine.dump();
  EXPECT_EQ(m_.device->ok("sync|sync_person_decline_invite", {{"inviteIdHex", second_invite}}), nullptr);
  EXPECT_EQ(kind(m_.device->call("sync|sync_person_decline_invite", {{"inviteIdHex", second_invite}})), "BadRequest");
  json owned = o_.device->ok("sync|sync_list_vault_invites");
  bool seen_claimed = false, seen_declined = false;
  for (const auto& i : owned) {
    if (i["invite_id_hex"] == invite_id) seen_claimed = i["claimed"] == true && i["declined"] == false;
    if (i["invite_id_hex"] == second_invite) seen_declined = i["declined"] == true;
    EXPECT_EQ(std::string(i["recipient_person_id_hex"]).size(), 32u);
  }
  EXPECT_TRUE(seen_claimed) << owned.dump();
  EXPECT_TRUE(seen_declined) << owned.dump();

  // A failed upload leaves the invite to be sent again.
  const size_t invites_before = o_.device->ok("sync|sync_list_vault_invites").size();
  server_->fault({{"method", "POST"}, {"path", "/b2b/invites"}, {"status", 500}});
  EXPECT_EQ(kind(invite(*o_.device, m_.code)), "Transport");
  EXPECT_EQ(o_.device->ok("sync|sync_list_vault_invites").size(), invites_before);
  json resent = invite(*o_.device, m_.code);
  ASSERT_TRUE(resent.contains("ok")) << resent.dump();
  EXPECT_EQ(o_.device->ok("sync|sync_list_vault_invites").size(), invites_before + 1);

  // Nothing of the notes reaches the server in the clear. The texts looked
  // for hold spaces: a short word alone turns up in base64 by chance.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const char* text : {"the owner's private line", "milk and bread", "From M", kMemberPassword.c_str()})
      EXPECT_EQ(held.find(text), std::string::npos) << entry.path() << " holds " << text;
    EXPECT_EQ(held.find(m_.phrase.substr(0, 20)), std::string::npos) << entry.path();
  }
}

// M's second device M2 joins the vault with an invite id and the account,
// taking the owner code from M's own profile, and holds what O and M hold.
TEST_F(SharedVault, AMembersOtherDeviceJoinsByInviteAndAccountAndReachesTheSameState) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  const std::string plans = o_.device->create("# Plans\nthe owner's private line");
  o_.device->sync();
  json made = invite(*o_.device, m_.code);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  o_.device->sync();
  server_->clear_log();
  json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  // M's first cycle pins the owner code in M's profile and uploads it, once.
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(profile_requests("PUT"), 1u);
  EXPECT_TRUE(fs::exists(m_.device->vault(accepted["ok"]["vault_id"].get<std::string>()) / "vault.person-ai"));
  const std::string from_m = m_.device->create("# From M\n");
  EXPECT_EQ(m_.device->sync()["state"], "idle");

  // M2 joins person M and is approved by M's first device.
  Device m2(dir_ / "m2", kCheap);
  m2.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  m2.ok("sync|sync_person_join_device",
        {{"personIdHex", m_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", m_.phrase}});
  const std::string m2_device =
      json::parse(file_text(dir_ / "m2" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
  m_.device->ok("sync|sync_approve_device", {{"deviceIdHex", m2_device}});
  EXPECT_EQ(m2.ok("sync|sync_person_claim_device")["approved"], true);

  // The owner sends the live member a fresh invite for the new device.
  ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
  o_.device->sync();
  std::string invite_id;
  for (const auto& i : m2.ok("sync|sync_person_list_invites"))
    if (i["claimed"] == false) invite_id = i["invite_id_hex"];
  ASSERT_EQ(invite_id.size(), 32u);
  auto join = [&] {
    return m2.call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id},
                                                    {"vaultAccountHashHex", ns},
                                                    {"phrase", m_.phrase},
                                                    {"password", kMemberPassword}});
  };
  // Without M's profile there is no pinned owner: refused before the claim
  // (the rule holds until cleared: M's own cycles fetch the profile too).
  server_->fault({{"method", "GET"}, {"path", "/b2b/vaults/" + ns + "/profiles/*"}, {"status", 404},
                  {"error_code", "not_found"}, {"count", -1}});
  EXPECT_EQ(kind(join()), "BadRequest");
  EXPECT_EQ(vault_count("m2"), 0u);
  server_->clear_faults();

  // With the profile M's device uploaded, M2 takes the owner code from it.
  json joined = join();
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(joined["ok"]["vault_account_hash_hex"], ns);
  EXPECT_EQ(joined["ok"]["owner_fingerprint_hex"], made["ok"]["owner_fingerprint_hex"]);
  const std::string m2_vault = joined["ok"]["vault_id"];
  EXPECT_EQ(m2.ok("vault-unlock|vault_is_unlocked"), true);
  EXPECT_EQ(json::parse(file_text(m2.vault(m2_vault) / "sync-state.json"))["owner_identity_code"], o_.code);
  EXPECT_EQ(m2.ok("sync|sync_member_unlock_status", {{"vaultIdHex", m2_vault}}), "password");

  // M2 syncs like M: it reads both persons' notes, and its own edit reaches
  // the others.
  EXPECT_EQ(m2.sync()["state"], "idle");
  EXPECT_EQ(m2.read(plans), "# Plans\nthe owner's private line");
  EXPECT_EQ(m2.read(from_m), "# From M\n");
  const std::string from_m2 = m2.create("# From M2\n");
  sync_until_quiet(m2, *o_.device);
  sync_until_quiet(*m_.device, *o_.device);
  EXPECT_EQ(snapshot(*o_.device), snapshot(m2));
  EXPECT_EQ(snapshot(*m_.device), snapshot(m2));
  EXPECT_EQ(o_.device->read(from_m2), "# From M2\n");
}

TEST_F(SharedVault, MemberCredentialsOpenTheVaultAndFiveWrongPinsWipeThePin) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  const std::string owned = owner_vault(o_, ns);
  o_.device->create("# Plans\nthe owner's private line");
  o_.device->sync();
  json made = invite(*o_.device, m_.code);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  // The owner's own shared vault holds the group key too, yet takes no
  // member credential.
  EXPECT_EQ(kind(o_.device->call("sync|sync_person_set_member_pin", {{"pin", "482915"}})), "BadRequest");
  EXPECT_EQ(kind(o_.device->call("sync|sync_person_set_member_password", {{"password", kMemberPassword}})),
            "BadRequest");
  EXPECT_FALSE(fs::exists(o_.device->vault(owned) / "vault.member-unlock"));
  const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  json joined = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  const std::string vault = joined["ok"]["vault_id"];
  Device& m = *m_.device;
  const fs::path root = m.vault(vault);
  const json by_id = {{"vaultIdHex", vault}};
  auto unlocked = [&] { return m.ok("vault-unlock|vault_is_unlocked") == true; };
  auto pin_unlock = [&](const std::string& pin) {
    return m.call("sync|sync_person_unlock_member_vault_with_pin", {{"vaultIdHex", vault}, {"pin", pin}});
  };
  auto password_unlock = [&](const std::string& password) {
    return m.call("sync|sync_person_unlock_member_vault_with_password", {{"vaultIdHex", vault}, {"password", password}});
  };
  auto attempts = [&] {
    const fs::path p = root / "vault.member-unlock.attempts";
    return fs::exists(p) ? hex_lower(bytes_of(file_text(p))) : std::string("absent");
  };

  // The acceptance stored the member password as the vault's credential.
  EXPECT_EQ(m.ok("sync|sync_member_unlock_status", by_id), "password");
  EXPECT_EQ(m.ok("sync|sync_member_vault_status", by_id), true);
  const HeldKeys keys = keys_in_member_record(root, vault, kMemberPassword);
  ASSERT_EQ(keys.group_key.size(), 32u);
  m.ok("vault-unlock|lock");
  ASSERT_FALSE(unlocked());
  EXPECT_EQ(kind(password_unlock("not the member password")), "BadRequest");
  EXPECT_EQ(attempts(), "absent");
  EXPECT_EQ(kind(pin_unlock(kMemberPassword)), "BadRequest");  // a password record is no PIN
  // A vault with no folder here: no credential was refused.
  for (const char* command :
       {"sync|sync_person_unlock_member_vault_with_password", "sync|sync_person_unlock_member_vault_with_pin"})
    EXPECT_EQ(kind(m.call(command, {{"vaultIdHex", "01890a5d-ac96-7d4e-8a2b-3c4d5e6f7a8b"},
                                    {"password", kMemberPassword},
                                    {"pin", "482915"}})),
              "Internal")
        << command;
  EXPECT_FALSE(fs::exists(vaults("m") / "01890a5d-ac96-7d4e-8a2b-3c4d5e6f7a8b"));
  ASSERT_EQ(password_unlock(kMemberPassword), json({{"ok", nullptr}}));
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(m.ok("vault-unlock|vault_active_id"), vault);

  // A PIN replaces the password; biometrics have no facility here.
  EXPECT_EQ(kind(m.call("sync|sync_person_set_member_pin", {{"pin", "48291"}})), "BadRequest");
  EXPECT_EQ(m.ok("sync|sync_person_set_member_pin", {{"pin", "482915"}}), nullptr);
  EXPECT_EQ(kind(m.call("sync|sync_person_set_member_biometric")), "BadRequest");
  EXPECT_EQ(kind(m.call("sync|sync_person_unlock_member_vault_with_biometric", by_id)), "BadRequest");
  EXPECT_EQ(m.ok("sync|sync_member_unlock_status", by_id), "pin");
  m.ok("vault-unlock|lock");
  ASSERT_EQ(pin_unlock("482915"), json({{"ok", nullptr}}));
  EXPECT_TRUE(unlocked());
  EXPECT_EQ(attempts(), "a700");

  // An attempts file that cannot be read: Internal, and nothing is wiped.
  m.ok("vault-unlock|lock");
  const std::string record = file_text(root / "vault.member-unlock");
  fs::remove(root / "vault.member-unlock.attempts");
  fs::create_directory(root / "vault.member-unlock.attempts");
  EXPECT_EQ(kind(pin_unlock("482915")), "Internal");
  EXPECT_EQ(file_text(root / "vault.member-unlock"), record);
  EXPECT_FALSE(unlocked());
  fs::remove(root / "vault.member-unlock.attempts");

  // Four wrong PINs are counted; the fifth wipes the PIN, which then opens
  // nothing.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kind(pin_unlock("000000")), "BadRequest");
  EXPECT_EQ(attempts(), "a704");
  const std::string four_attempts = file_text(root / "vault.member-unlock.attempts");
  EXPECT_EQ(kind(pin_unlock("111111")), "BadRequest");
  EXPECT_FALSE(fs::exists(root / "vault.member-unlock"));
  EXPECT_FALSE(fs::exists(root / "vault.member-unlock.attempts"));
  EXPECT_EQ(kind(pin_unlock("482915")), "BadRequest");
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(m.ok("sync|sync_member_unlock_status", by_id), nullptr);
  EXPECT_EQ(m.ok("sync|sync_member_vault_status", by_id), false);

  // Forgetting the person takes every member credential with it.
  {
    std::ofstream(root / "vault.member-unlock", std::ios::binary) << record;
    std::ofstream(root / "vault.member-unlock.attempts", std::ios::binary) << four_attempts;
  }
  EXPECT_EQ(m.ok("sync|sync_person_lock", {{"forget", true}}), nullptr);
  EXPECT_FALSE(fs::exists(root / "vault.member-unlock"));
  EXPECT_FALSE(fs::exists(root / "vault.member-unlock.attempts"));

  // The server's store holds no note text, no group or items key and no
  // member credential material.
  const std::string record_sealed = json::parse(record)["sealed_hex"];
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const std::string& secret :
         {std::string("the owner's private line"), keys.group_key, keys.items_key, hex_lower(bytes_of(keys.group_key)),
          hex_lower(bytes_of(keys.items_key)), std::string("482915"), kMemberPassword, record_sealed.substr(0, 64)})
      EXPECT_EQ(held.find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
