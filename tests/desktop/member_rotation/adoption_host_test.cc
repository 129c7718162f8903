// A member's device meets a group-key rotation through the real program:
// persons O (owner), R and M, each with their own zuvo_headless process,
// folders and keyring, against zuvo_test_server. The test signs what O's
// rotation would publish (the next epoch's vault.meta on the server and R's
// group package, signed with O's person key) and checks that R's next sync
// cycle adopts the newer vault.meta before it runs, and that R's next member
// unlock verifies the package against the pinned owner and re-seals R's
// record under the new group key. A package signed by anyone but O is not
// adopted, and the cycle stops before anything goes out. When the server drops M from the vault, M's device says so at
// its next cycle, keeps its copy, and every later cycle ends at once.
#include <chrono>
#include <thread>

#include "core/account/person_identity.h"
#include "desktop/sharing/shared_vault.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sharing_test {
namespace {

// O's key pair as O's process derives it (the processes run with the cheap
// person KDF).
PersonKeypair keypair_of(const std::string& phrase) {
  sync::detail::set_person_phrase_kdf_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, kArgon2Version13});
  SecretBytes normal = sync::normalize_person_phrase(bytes_of(phrase));
  auto keypair = person_keypair_from_phrase(normal.view(), derive_person_id(normal.view()));
  sync::detail::set_person_phrase_kdf_for_testing(std::nullopt);
  return std::move(*keypair);
}

class MemberAdoptionHost : public SharedVault {
 protected:
  // O's vault with one note, R (and M when asked) admitted and synced.
  void share(bool with_m) {
    o_ = person("o");
    x_ = person("r");
    if (with_m) m_ = person("m");
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& o = *o_.device;
    note_ = o.create("# Harbour\n\nthe first line");
    o.sync();
    std::vector<Person*> members{&x_};
    if (with_m) members.push_back(&m_);
    for (Person* p : members) {
      json sent = invite(o, p->code);
      ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    }
    o.sync();
    for (Person* p : members) {
      const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
      json joined = accept(*p, invite_id, o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      (p == &x_ ? r_vault_ : m_vault_) = joined["ok"]["vault_id"];
      EXPECT_EQ(p->device->sync()["state"], "idle");
      EXPECT_EQ(p->device->read(note_), "# Harbour\n\nthe first line");
    }
  }
  // O's own request to the server, under an owner member token that O's
  // person binds for the vault.
  sync::Answer owner_request(sync::HttpMethod method, const std::string& path, const std::string& body = "") {
    auto t = sync::build_sync_transport(server_->plain_url());
    EXPECT_TRUE(t);
    if (!t) return {};
    if (owner_token_.empty()) {
      const std::string person_token =
          json::parse(file_text(dir_ / "o" / "data" / "quvant.desktop" / "person-auth.json")).value("token_hex", "");
      const json bind = {{"person_id_hex", o_.person_id}, {"role", "owner"}};
      auto bound = (*t)->request(sync::HttpMethod::Post, "/b2b/vaults/" + ns_ + "/members", bytes_of(bind.dump()),
                                 std::string_view(person_token));
      EXPECT_TRUE(bound && bound->status == 200);
      if (bound) owner_token_ = json::parse(bound->body.begin(), bound->body.end(), nullptr, false).value("token_hex", "");
    }
    auto answer = (*t)->request(method, path, bytes_of(body), std::string_view(owner_token_));
    EXPECT_TRUE(answer);
    return answer ? *answer : sync::Answer{};
  }
  // The next epoch as O's rotation would publish it to R: the items key
  // wrapped under a new group key, the roster sealed under it, and R's
  // package for it signed by `signer`.
  Bytes publish_rotation(const PersonKeypair& signer, const Key32& new_group) {
    const fs::path root = x_.device->vault(r_vault_);
    RecordKeys held = record_keys(root, r_vault_);
    EXPECT_TRUE(held.ok);
    auto ext = parse_vault_meta_ext(bytes_of(file_text(root / "vault.meta")));
    EXPECT_TRUE(ext);
    if (!held.ok || !ext) return {};
    auto roster = open_group_roster(held.group_key.span(), ext->base.vault_id.span(), ext->group_key_epoch,
                                    ext->roster_extension);
    EXPECT_TRUE(roster);
    VaultMetaExt next = *ext;
    next.group_key_epoch = ext->group_key_epoch + 1;
    Key32 wrap = derive_subkey_v2(new_group.span(), SubkeyLabel::ItemsKeyWrap);
    auto sealed = aead_seal(wrap.span(), next.base.items_key_wrap_nonce, held.items_key.view(),
                            items_key_wrap_aad(BlobForm::V2, next.base.items_key_id));
    std::copy(sealed->begin(), sealed->end(), next.base.items_key_wrap.begin());
    Nonce24 nonce{};
    nonce.fill(0x24);
    next.roster_extension =
        *seal_group_roster_blob(new_group.span(), next.base.vault_id.span(), next.group_key_epoch, nonce, *roster);
    const Bytes current = bytes_of(file_text(root / "vault.meta"));
    Bytes bytes;
    switch (*read_vault_meta_generation(current)) {
      case VaultMetaGeneration::Zuv7: {
        auto gen7 = decode_meta_gen7(current);
        EXPECT_TRUE(gen7);
        bytes = *encode_vault_meta_gen7(next, gen7->person_wrap);
        break;
      }
      case VaultMetaGeneration::Zuv6: bytes = *encode_vault_meta_gen6(next); break;
      default: bytes = *encode_vault_meta_gen8(next); break;
    }
    auto r_code = parse_person_code(x_.code);
    auto package = sign_group_package(signer, r_code->keys, std::span<const uint8_t, 32>(new_group.data(), 32),
                                      next.base.vault_id.span(), next.group_key_epoch, std::nullopt);
    EXPECT_TRUE(package);
    const Bytes envelope = *encode_signed_envelope(*package);
    const json body = {{"epoch", next.group_key_epoch},
                       {"package_b64", b64(std::string(envelope.begin(), envelope.end()))}};
    EXPECT_EQ(owner_request(sync::HttpMethod::Put, "/b2b/vaults/" + ns_ + "/group-packages/" + x_.person_id,
                            body.dump()).status,
              200);
    server_->control(sync::HttpMethod::Post, "/tamper",
                     {{"account_hash_hex", ns_}, {"vault_meta_b64", b64(std::string(bytes.begin(), bytes.end()))}});
    return bytes;
  }
  std::string vault_, ns_, note_, r_vault_, m_vault_, owner_token_;
};

TEST_F(MemberAdoptionHost, TheNextCycleTakesTheNewerEpochAndTheNextUnlockReSealsTheRecord) {
  share(false);
  ASSERT_FALSE(HasFatalFailure());
  Device& r = *x_.device;
  const fs::path root = r.vault(r_vault_);
  const uint64_t old_epoch = epoch_of(root);
  ASSERT_GT(old_epoch, 0u);
  const Key32 new_group = unlock_test::key_of(0x7e);
  auto o_code = parse_person_code(o_.code);
  ASSERT_TRUE(o_code);
  ASSERT_EQ(hex_lower(keypair_of(o_.phrase).fingerprint()), hex_lower(o_code->keys.fingerprint));

  // A package signed by R itself instead of O: nothing is adopted, and
  // what R writes meanwhile stays on R, sealed under the retired key.
  const Bytes forged = publish_rotation(keypair_of(x_.phrase), new_group);
  ASSERT_FALSE(forged.empty());
  r.create("# Held\n\nwritten while the rotation is not taken");
  server_->clear_log();
  const json held = r.sync();
  EXPECT_EQ(held["state"], "error") << held.dump();
  EXPECT_EQ(held["detail"], "sync_failed") << held.dump();
  EXPECT_EQ(epoch_of(root), old_epoch);
  server_->settle_log();
  json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
  for (const auto& request : log["requests"])
    EXPECT_EQ(request.value("path", "").find("/sync/push"), std::string::npos) << request.dump();

  // O's package. The group key alone rotates here, so R's local files stay
  // under the same items key; the content epoch says they are current.
  const Bytes served = publish_rotation(keypair_of(o_.phrase), new_group);
  std::ofstream(root / "vault.content-epoch", std::ios::trunc)
      << "{\"version\":1,\"epoch\":" << old_epoch + 1 << "}";
  r.sync();
  EXPECT_EQ(bytes_of(file_text(root / "vault.meta")), served);
  auto state = json::parse(file_text(root / "sync-state.json"));
  EXPECT_EQ(state.value("meta_baseline_hex", ""), sha256_hex(served));
  EXPECT_FALSE(fs::exists(root / "vault.meta-dirty"));
  EXPECT_EQ(record_keys(root, r_vault_).epoch, old_epoch);  // re-sealed at the next unlock
  EXPECT_EQ(r.read(note_), "# Harbour\n\nthe first line");

  r.ok("vault-unlock|lock");
  ASSERT_EQ(r.call("sync|sync_person_unlock_member_vault_with_password",
                   {{"vaultIdHex", r_vault_}, {"password", kMemberPassword}}),
            json({{"ok", nullptr}}));
  RecordKeys after = record_keys(root, r_vault_);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.epoch, old_epoch + 1);
  EXPECT_TRUE(after.group_key == new_group);
  EXPECT_FALSE(fs::exists(root / "vault.member-key"));
  EXPECT_EQ(r.read(note_), "# Harbour\n\nthe first line");
}

TEST_F(MemberAdoptionHost, ARemovedMembersDeviceSaysSoAndStopsSyncing) {
  share(true);
  ASSERT_FALSE(HasFatalFailure());
  Device& m = *m_.device;
  const fs::path root = m.vault(m_vault_);
  EXPECT_EQ(owner_request(sync::HttpMethod::Delete, "/b2b/vaults/" + ns_ + "/members/" + m_.person_id).status, 200);

  json first = m.sync();
  EXPECT_EQ(first["state"], "error") << first.dump();
  EXPECT_TRUE(fs::exists(root / "vault.member-removed"));
  // The server's log says nothing of who sent a request, so O's and R's
  // loops (the removal's poke wakes them) are locked out while only M's
  // stopped vault is watched. A cycle already under way when its vault
  // locks runs to its end: the log is watched once nothing but the
  // listeners has reached the server for two seconds.
  o_.device->ok("vault-unlock|lock");
  x_.device->ok("vault-unlock|lock");
  auto cycle_requests = [&] {
    std::vector<std::string> out;
    for (const auto& path : server_->logged_paths())
      if (path.rfind("/sync/poke", 0) != 0 && path.rfind("/sync/awareness", 0) != 0) out.push_back(path);
    return out;
  };
  bool quiet = false;
  for (int i = 0; i < 30 && !quiet; ++i) {
    server_->clear_log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    quiet = cycle_requests().empty();
  }
  ASSERT_TRUE(quiet) << "the locked devices kept reaching the server";
  server_->clear_log();
  json later = m.sync();
  EXPECT_EQ(later["state"], "error") << later.dump();
  EXPECT_EQ(later["detail"], "device_revoked") << later.dump();
  for (const auto& path : cycle_requests()) ADD_FAILURE() << "a stopped vault's cycle sent " << path;
  EXPECT_EQ(m.read(note_), "# Harbour\n\nthe first line");  // the local copy stays

  // R, still a member, unlocks and syncs on.
  ASSERT_EQ(x_.device->call("sync|sync_person_unlock_member_vault_with_password",
                            {{"vaultIdHex", r_vault_}, {"password", kMemberPassword}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(x_.device->sync()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::sharing_test
