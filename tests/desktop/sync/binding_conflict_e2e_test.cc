// A shared vault's device bindings with one device bound to two people at
// one version: the owner O and members M and R, each with their own
// zuvo_headless process, folders and keyring, against zuvo_test_server.
// M's copy binds R's device to M at the version R's row has, signed by M,
// and reaches the server; R's cycle reports the pair, re-claims its row
// above it, and a device bound afterwards reaches both members' stores.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/account/person_identity.h"
#include "core/plugins/device_binding/store.h"
#include "core/plugins/sync/state/sync_files.h"
#include "desktop/sharing/shared_vault.h"
#include "protocol/device_binding_blob.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sharing_test {
namespace {

// A member's store as the member's password record opens it.
struct MemberStore {
  fs::path root;
  DeviceBindingContext context;
  bool ok = false;
  DeviceBindingMap read() const {
    auto map = open_device_binding_blob(context.key.span(), context.vault_id, context.epoch,
                                        bytes_of(file_text(root / std::string(sync::kDeviceBindingsFile))));
    EXPECT_TRUE(map.has_value()) << root;
    return map ? *map : DeviceBindingMap{};
  }
};
MemberStore member_store(const fs::path& root, const std::string& vault_id) {
  MemberStore s;
  s.root = root;
  RecordKeys keys = record_keys(root, vault_id);
  auto ext = parse_vault_meta_ext(bytes_of(file_text(root / "vault.meta")));
  if (!keys.ok || !ext) return s;
  s.context = device_binding_context(keys.group_key.span(), ext->base.vault_id, ext->group_key_epoch);
  s.ok = true;
  return s;
}

// The one row of `map` bound to `fingerprint`, by device id.
std::optional<std::pair<std::string, DeviceBindingEntry>> row_of(const DeviceBindingMap& map,
                                                                 const std::string& fingerprint) {
  std::optional<std::pair<std::string, DeviceBindingEntry>> out;
  for (const auto& [device, row] : map) {
    if (row.person_fingerprint != fingerprint || row.tombstone) continue;
    EXPECT_FALSE(out) << "two rows bound to " << fingerprint;
    out = {device, row};
  }
  return out;
}

size_t count_of(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

using SyncEndsBindingConflict = SharedVault;

TEST_F(SyncEndsBindingConflict, ADeviceBoundToTwoPeopleAtOneVersionIsReclaimedAndLaterBindingsMerge) {
  SharedWithTwo shared;
  share_with_m_and_r([](Device& o) { o.create("# Harbour\n"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  Device& r = *r_.device;
  for (Device* d : {&m, &r, &o, &m, &r}) ASSERT_EQ(d->sync()["state"], "idle");

  const PersonKeypair m_keys = cheap_keypair(m_.phrase);
  const std::string m_fp = device_binding::binding_fingerprint_hex(m_keys);
  const std::string r_fp = device_binding::binding_fingerprint_hex(cheap_keypair(r_.phrase));
  MemberStore r_store = member_store(r.vault(shared.r_vault), shared.r_vault);
  MemberStore m_store = member_store(m.vault(shared.m_vault), shared.m_vault);
  ASSERT_TRUE(r_store.ok && m_store.ok);
  DeviceBindingMap planted = m_store.read();
  auto r_row = row_of(planted, r_fp);
  ASSERT_TRUE(r_row) << "M holds R's row before the plant";
  ASSERT_TRUE(row_of(r_store.read(), r_fp) == r_row) << "as R does";
  const std::string r_device = r_row->first;
  const uint64_t version = r_row->second.version;

  // M signs R's device over to M at the version R's row has.
  auto device = parse_hex_id16(r_device);
  auto m_fp_bytes = decode_hex_32(m_fp);
  ASSERT_TRUE(device && m_fp_bytes);
  auto forged = sign_device_binding_v1(m_keys, *device, *m_fp_bytes, version, false);
  ASSERT_TRUE(forged.has_value());
  planted[r_device] = *forged;
  auto sealed = seal_device_binding_blob(m_store.context.key.span(), m_store.context.vault_id, m_store.context.epoch,
                                         planted);
  ASSERT_TRUE(sealed.has_value());
  synccycle_test::write_text(m_store.root / std::string(sync::kDeviceBindingsFile),
                             std::string(sealed->begin(), sealed->end()));
  EXPECT_EQ(m.sync()["state"], "idle");

  // R's cycle meets the pair, says so, and re-claims its row above it.
  EXPECT_EQ(r.sync()["state"], "idle");
  const std::string log = headless_test::read_log(dir_ / "r");
  EXPECT_EQ(count_of(log, "merge_conflict"), 1u);
  EXPECT_EQ(count_of(log, "conflict_reclaimed"), 1u);
  for (const char* other : {"conflict_not_ours", "conflict_unrepaired", "conflict_unrepairable",
                            "conflict_vault_switched"})
    EXPECT_EQ(count_of(log, other), 0u) << other;
  auto reclaimed = row_of(r_store.read(), r_fp);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(reclaimed->first, r_device);
  EXPECT_GT(reclaimed->second.version, version);
  EXPECT_FALSE(row_of(r_store.read(), m_fp) && row_of(r_store.read(), m_fp)->first == r_device);

  // The next cycles merge again: the re-claimed row reaches M, and a device
  // bound afterwards reaches both members.
  for (Device* d : {&r, &m, &o}) EXPECT_EQ(d->sync()["state"], "idle");
  x_ = person("x");
  json to_x = invite(o, x_.code);
  ASSERT_TRUE(to_x.contains("ok")) << to_x.dump();
  o.sync();
  const std::string invite_id = x_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  json joined = accept(x_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(x_.device->sync()["state"], "idle");
  const std::string x_fp = device_binding::binding_fingerprint_hex(cheap_keypair(x_.phrase));
  // The server can hold X's first head before X's row; the others then
  // fail with HeadSignerUnknown until X's next cycle sends the row.
  for (int round = 0; round < 2; ++round)
    for (Device* d : {x_.device.get(), &o, &m, &r}) d->sync();
  for (Device* d : {x_.device.get(), &o, &m, &r}) EXPECT_EQ(d->sync()["state"], "idle");

  for (const MemberStore* store : {&r_store, &m_store}) {
    const DeviceBindingMap map = store->read();
    EXPECT_TRUE(row_of(map, x_fp)) << store->root;
    auto r_now = row_of(map, r_fp);
    ASSERT_TRUE(r_now) << store->root;
    EXPECT_EQ(r_now->first, r_device);
    EXPECT_EQ(r_now->second.version, reclaimed->second.version);
  }
  EXPECT_EQ(count_of(headless_test::read_log(dir_ / "r"), "merge_conflict"), 1u) << "no later cycle meets a pair";
  EXPECT_EQ(count_of(headless_test::read_log(dir_ / "m"), "merge_conflict"), 0u);
}

}  // namespace
}  // namespace zuvo::sharing_test
