// An attachment uploaded before a member's removal stays on the server
// under the retired items key: the server never replaces a complete blob.
// A device of the owner added after the removal never held that key: it
// learns it from the vault's retired keys and opens the attachment, and its
// later cycles go on from their cursor without fetching the blob again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using AttachmentsBeforeRemoval = SharedVault;

TEST_F(AttachmentsBeforeRemoval, ADeviceAddedAfterTheRemovalOpensItAndSyncsOnFromItsCursor) {
  SharedWithTwo shared;
  share_with_m_and_r([&](Device& o) { o.create("# Harbour\n\nwritten by O before the removal"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device &o = *o_.device, &m = *m_.device, &r = *r_.device;
  const fs::path file = dir_ / "chart.txt";
  { std::ofstream(file) << "a chart of the harbour\n"; }
  json imported = o.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
  const std::string id = imported.value("id", std::string());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(r.sync()["state"], "idle");
  EXPECT_EQ(m.sync()["state"], "idle");

  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  sync_until_quiet(o, r);
  auto exported = [&](Device& d, const std::string& name) {
    const fs::path out = dir_ / ("export-" + name);
    json answer = d.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    return answer.contains("ok") ? headless_test::slurp(out) : answer.dump();
  };
  EXPECT_EQ(exported(o, "o"), "a chart of the harbour\n");
  EXPECT_EQ(exported(r, "r"), "a chart of the harbour\n");

  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a2.sync(), json({{"state", "idle"}})) << i;
  EXPECT_EQ(exported(a2, "a2"), "a chart of the harbour\n");
  server_->settle_log();
  const uint64_t since = server_->control(sync::HttpMethod::Get, "/log?since=0").value("last_seq", uint64_t{0});
  for (int i = 2; i < 5; ++i) EXPECT_EQ(a2.sync(), json({{"state", "idle"}})) << i;
  server_->settle_log();
  const json log = server_->control(sync::HttpMethod::Get, "/log?since=" + std::to_string(since));
  std::vector<std::string> pulls, fetches;
  for (const json& e : log.value("requests", json::array())) {
    if (e.value("seq", uint64_t{0}) <= since) continue;
    const std::string target = e.value("target", "");
    if (target.starts_with("/sync/pull")) pulls.push_back(target);
    if (target.starts_with("/attachments/") && e.value("method", "") == "GET") fetches.push_back(target);
  }
  ASSERT_FALSE(pulls.empty());
  for (const auto& p : pulls) EXPECT_FALSE(p.starts_with("/sync/pull?cursor=0&")) << p;
  EXPECT_TRUE(fetches.empty()) << fetches.size() << " fetches, the first " << fetches.front();
  EXPECT_EQ(a2.ok("attachments|catalog_list").size(), 1u);
  EXPECT_EQ(exported(a2, "a2-again"), "a chart of the harbour\n");
}

}  // namespace
}  // namespace zuvo::sharing_test
