// Attachments between two zuvo_headless devices of one account through
// zuvo_test_server: imported on A they arrive byte for byte on B, a large
// one survives a dropped connection each way, a deletion on A removes the
// blob and its text cache on B, a served catalog that does not open is
// refused, and a device killed while it downloads finishes on restart. A
// deletion of a blob the server reclaimed meanwhile drains, and a download
// refused as revoked says so. The server holds nothing but sealed bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::syncplanes_test {
namespace {

using namespace synccycle_test;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every file under a folder, by its path relative to it.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return out;
}

// A GIF header and then bytes no compressor shrinks.
std::string picture_bytes(size_t size, uint64_t seed) {
  std::string s = "GIF89a";
  std::mt19937_64 rng(seed);
  while (s.size() < size) {
    uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - s.size()));
  }
  return s;
}

class AttachmentsAcrossDevices : public TwoDevices {
 protected:
  fs::path root_a() const { return a_->vault(id_a_); }
  fs::path root_b() const { return b_->vault(id_b_); }
  std::string import(Device& d, const fs::path& file) {
    json r = d.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
    return r.is_object() ? r.value("id", std::string()) : std::string();
  }
  fs::path source(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    write_text(p, bytes);
    return p;
  }
  std::string exported(Device& d, const std::string& id) {
    const fs::path out = dir_ / ("export-" + id.substr(0, 8) + "-" + std::to_string(++exports_));
    json r = d.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return slurp(out);
  }
  json catalog(Device& d) { return d.ok("attachments|catalog_list"); }
  std::vector<json> log() {
    json l = server_->control(sync::HttpMethod::Get, "/log?since=0");
    std::vector<json> out;
    if (l.is_object())
      for (const auto& r : l["requests"]) out.push_back(r);
    return out;
  }
  int exports_ = 0;
};

TEST_F(AttachmentsAcrossDevices, ImportedOnAArriveWholeOnBAndADeletionRemovesThemThere) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string ledger = "%PDF-1.7 the keeper's private ledger of the lighthouse";
  const std::string picture = picture_bytes(300000, 1);
  const std::string ledger_id = import(*a_, source("keeper ledger.pdf", ledger));
  const std::string picture_id = import(*a_, source("harbour.gif", picture));
  ASSERT_FALSE(ledger_id.empty());
  ASSERT_FALSE(picture_id.empty());
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");

  EXPECT_EQ(catalog(*b_), catalog(*a_));
  for (const auto& id : {ledger_id, picture_id})
    EXPECT_EQ(slurp(root_b() / "attachments" / id), slurp(root_a() / "attachments" / id)) << id;
  EXPECT_EQ(exported(*b_, picture_id), picture);
  EXPECT_EQ(exported(*b_, ledger_id), ledger);
  // A second round moves nothing: no transfer, no push.
  server_->clear_log();
  a_->sync();
  b_->sync();
  for (const auto& r : log()) {
    EXPECT_NE(r.value("path", ""), "/sync/push") << r.dump();
    EXPECT_NE(r.value("method", ""), "PUT") << r.dump();
  }

  // B holds a text cache of the ledger; A deletes the ledger.
  const fs::path cache_b = root_b() / "attachments-text" / ledger_id;
  fs::create_directories(cache_b.parent_path());
  write_text(cache_b, "ZUE1 cached text of the ledger");
  a_->ok("attachments|attachment_delete", {{"id", ledger_id}});
  EXPECT_TRUE(fs::exists(root_a() / "pending-attachment-tombstones"));
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(slurp(root_a() / "pending-attachment-tombstones"), "") << "the pushed deletion left the queue";
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_FALSE(fs::exists(root_b() / "attachments" / ledger_id));
  EXPECT_FALSE(fs::exists(cache_b));
  EXPECT_TRUE(fs::exists(root_b() / "attachments" / picture_id));
  EXPECT_EQ(catalog(*b_), catalog(*a_));
  ASSERT_EQ(catalog(*b_).size(), 1u);
  json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
  bool tombstoned = false;
  if (account.is_object() && account.contains("blobs"))
    for (const auto& [blob, b] : account["blobs"].items())
      if (b.value("attachment_id_hex", "") == ledger_id) tombstoned = b.value("tombstone", false);
  EXPECT_TRUE(tombstoned) << account.dump().substr(0, 2000);

  // The server's store holds sealed bytes only.
  std::string all;
  for (const auto& [name, bytes] : files_under(dir_ / "server-data")) all += bytes;
  ASSERT_FALSE(all.empty());
  for (const std::string& secret : {std::string("keeper's private ledger"), std::string("keeper ledger"),
                                    std::string("harbour.gif"), picture.substr(1000, 64)})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret.substr(0, 20);
}

// A deletes an attachment while its cycle is under way, after the cycle
// listed the blobs on disk: the deletion still goes out, and B loses the
// attachment too.
TEST_F(AttachmentsAcrossDevices, ADeletionMadeWhileACycleRunsReachesTheOtherDevice) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = import(*a_, source("harbour.gif", picture_bytes(5000, 11)));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  ASSERT_TRUE(fs::exists(root_b() / "attachments" / id));

  // A again, its next cycle held once it has listed the blobs.
  const fs::path gate = dir_ / "listed";
  a_.reset();
  a_ = std::make_unique<Device>(dir_ / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual",
                                                                    "ZUVO_TEST_REMOVAL_STOP=hold:attachment_blobs_listed:" +
                                                                        gate.string()});
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  json cycle = headless_test::call("sync|sync_now");
  cycle["async"] = "cycle";
  a_->post_line(cycle);
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(held = fs::exists(gate.string() + ".held")) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(held) << "the cycle never listed the blobs";
  a_->ok("attachments|attachment_delete", {{"id", id}});
  write_text(gate, "");
  const json ended = a_->receive();
  EXPECT_EQ(ended.value("async", ""), "cycle") << ended.dump();
  EXPECT_EQ(ended["ok"].value("state", ""), "idle") << ended.dump();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(slurp(root_a() / "pending-attachment-tombstones"), "");

  bool tombstoned = false;
  const json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
  if (account.is_object() && account.contains("blobs"))
    for (const auto& [blob, b] : account["blobs"].items())
      if (b.value("attachment_id_hex", "") == id) tombstoned = b.value("tombstone", false);
  EXPECT_TRUE(tombstoned) << "the deletion never reached the server";
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_FALSE(fs::exists(root_b() / "attachments" / id));
}

// A and B both delete an attachment; A's deletion lands and the server
// reclaims it (its clock past the tombstone horizon) before B syncs. B's
// deletion finds nothing left to delete: it drains without a refusal, and
// the next cycles push nothing.
TEST_F(AttachmentsAcrossDevices, ADeletionOfABlobTheServerReclaimedMeanwhileDrains) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = import(*a_, source("harbour.gif", picture_bytes(5000, 7)));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  ASSERT_TRUE(fs::exists(root_b() / "attachments" / id));
  for (Device* d : {a_.get(), b_.get()}) d->ok("attachments|attachment_delete", {{"id", id}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  const json reclaimed = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["reclaimed"];
  ASSERT_NE(std::find(reclaimed.begin(), reclaimed.end(), id.substr(0, 32)), reclaimed.end()) << reclaimed.dump();

  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(slurp(root_b() / "pending-attachment-tombstones"), "");
  server_->clear_log();
  for (Device* d : {b_.get(), a_.get()}) EXPECT_EQ(d->sync()["state"], "idle");
  server_->settle_log();
  for (const auto& r : log()) {
    EXPECT_LT(r.value("status", 0), 400) << r.dump();
    EXPECT_NE(r.value("path", ""), "/sync/push") << r.dump();
  }
  EXPECT_TRUE(catalog(*b_).empty());
}

TEST_F(AttachmentsAcrossDevices, AFiftyMegabyteAttachmentResumesAfterADroppedConnectionEachWay) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  // The fourth chunk's request is cut half-way, and so is B's third range;
  // both are in force before the import, as A's own loop may take the new
  // blob up at its next tick, before the test's cycle.
  server_->fault({{"method", "PUT"}, {"path", "/attachments/*"}, {"skip", 3}, {"drop", "request_mid_body"},
                  {"count", 1}});
  server_->fault({{"method", "GET"}, {"path", "/attachments/*"}, {"skip", 2}, {"drop", "mid_body"},
                  {"drop_after", 1000000}, {"count", 1}});
  server_->clear_log();
  const std::string big = picture_bytes(50 * 1000 * 1000, 2);
  const std::string id = import(*a_, source("survey.gif", big));
  ASSERT_FALSE(id.empty());
  const size_t blob_size = fs::file_size(root_a() / "attachments" / id);
  a_->call("sync|sync_now");
  if (a_->ok("sync|sync_status")["state"] != "idle") {
    EXPECT_EQ(a_->sync()["state"], "idle");
  }
  std::vector<uint64_t> offsets;
  uint64_t sent = 0;
  for (const auto& r : log()) {
    if (r.value("method", "") != "PUT") continue;
    const std::string target = r.value("target", "");
    offsets.push_back(std::stoull(target.substr(target.find("offset=") + 7)));
    sent += r.value("req_bytes", uint64_t(0));
  }
  ASSERT_GE(offsets.size(), 5u);
  EXPECT_EQ(offsets[0], 0u);
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GT(offsets[i], 0u) << "no upload started over";
  EXPECT_LT(sent, blob_size + 2 * 4194304 + 65536 * offsets.size());

  // B's download loses its connection in the third range and resumes.
  EXPECT_EQ(b_->sync()["state"], "idle");
  // The server logs a request once it has sent its answer, so the last
  // range may be logged after B is done with it.
  const int ranges = static_cast<int>((blob_size + 4194303) / 4194304);
  uint64_t received = 0;
  int gets = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    received = 0;
    gets = 0;
    for (const auto& r : log())
      if (r.value("method", "") == "GET" && r.value("path", "").starts_with("/attachments/")) {
        ++gets;
        received += r.value("resp_bytes", uint64_t(0));
      }
    if (gets > ranges || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(gets, ranges + 1) << "only the cut range is asked again";
  EXPECT_LT(received, blob_size + 2 * 4194304 + 4096 * static_cast<uint64_t>(gets));
  EXPECT_EQ(slurp(root_b() / "attachments" / id), slurp(root_a() / "attachments" / id));
  EXPECT_EQ(exported(*b_, id), big);
}

TEST_F(AttachmentsAcrossDevices, ACatalogThatDoesNotOpenIsRefusedAndTheNextHonestCycleConverges) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = import(*a_, source("first.pdf", "%PDF-1.4 first"));
  a_->sync();
  b_->sync();
  const fs::path catalog_b = root_b() / "vault.attachments";
  const std::string local_before = slurp(catalog_b);

  // B looks elsewhere while A pushes its change (A's own cycle fetches the
  // catalog too); every rule is in force before B looks back, and the next
  // one before the last goes, so no cycle of B's own loop sees an honest
  // catalog.
  const json served = {
      {"flipped byte", {{"method", "GET"}, {"path", "/sync/blob"}, {"serve", {{"flip_byte", -1}}}, {"count", -1}}},
      {"another nonce", {{"method", "GET"}, {"path", "/sync/blob"}, {"serve", {{"other_nonce_at", 6}}}, {"count", -1}}},
  };
  auto add = [&](const json& rule) {
    json r = server_->control(sync::HttpMethod::Post, "/faults", rule);
    return r.value("id", json()).dump();
  };
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", "http://127.0.0.1:9"}});
  const std::string second = import(*a_, source("second.pdf", "%PDF-1.4 second"));
  EXPECT_EQ(a_->sync()["state"], "idle");
  const auto server_before = files_under(dir_ / "server-data" / "blobs");
  std::string current = add(served.begin().value());
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  bool later = false;
  for (const auto& item : served.items()) {
    const std::string what = item.key();
    if (later) {
      std::string next = add(item.value());
      server_->control(sync::HttpMethod::Delete, "/faults/" + current);
      current = next;
    }
    later = true;
    b_->call("sync|sync_now");
    EXPECT_EQ(slurp(catalog_b), local_before) << what;
    EXPECT_FALSE(fs::exists(root_b() / "attachments" / second)) << what;
    EXPECT_EQ(files_under(dir_ / "server-data" / "blobs"), server_before) << what;
  }

  // A local catalog that does not open is not replaced or pushed either.
  std::string broken = local_before;
  broken[broken.size() / 2] ^= 0x40;
  write_text(catalog_b, broken);
  b_->call("sync|sync_now");
  EXPECT_EQ(slurp(catalog_b), broken);
  EXPECT_EQ(files_under(dir_ / "server-data" / "blobs"), server_before);
  write_text(catalog_b, local_before);
  server_->clear_faults();

  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(catalog(*b_), catalog(*a_));
  EXPECT_EQ(slurp(root_b() / "attachments" / second), slurp(root_a() / "attachments" / second));
  EXPECT_TRUE(fs::exists(root_b() / "attachments" / first));
}

TEST_F(AttachmentsAcrossDevices, KilledWhileDownloadingNothingIsTornAndTheNextCycleCompletes) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  // B's third range is held back (whichever of B's cycles asks for it); B
  // dies waiting for it. The rule is in force before the import: A's own
  // loop may take the blob up at its next tick and wake B's.
  server_->fault({{"method", "GET"}, {"path", "/attachments/*"}, {"skip", 2}, {"delay_ms", 60000}, {"count", 1}});
  const std::string big = picture_bytes(20 * 1000 * 1000, 3);
  const std::string id = import(*a_, source("chart.gif", big));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a_->sync()["state"], "idle");
  b_->post("sync|sync_now");
  // The rule counts the request it holds back.
  auto held = [&] {
    const json rules = server_->control(sync::HttpMethod::Get, "/faults");
    return rules.is_object() && !rules["rules"].empty() && rules["rules"][0].value("hits", 0) > 0;
  };
  bool reached = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(reached = held()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(reached) << "B never reached the held range";
  ASSERT_TRUE(b_->kill9());
  b_.reset();
  server_->clear_faults();
  const fs::path blobs = dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b_ / "attachments";
  EXPECT_FALSE(fs::exists(blobs / id)) << "no part of the blob under its name";

  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(slurp(blobs / id), slurp(root_a() / "attachments" / id));
  EXPECT_EQ(exported(*b_, id), big);
  EXPECT_EQ(catalog(*b_), catalog(*a_));
}

// A's import goes up in two batches and only the first lands: B's next
// pull lists blobs whose catalog rows it has not seen, and moves its cursor
// past them. Once the catalog comes, B lists everything again and fetches
// every blob its rows name.
TEST_F(AttachmentsAcrossDevices, BlobsListedBeforeTheirCatalogRowsAreFetchedOnceTheRowsCome) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  restart_on_manual_clock(a_, "a", id_a_);
  restart_on_manual_clock(b_, "b", id_b_);
  std::vector<std::string> ids;
  for (int n = 0; n < 300; ++n) {
    ids.push_back(import(*a_, source("tides-" + std::to_string(n) + ".txt", "tide table " + std::to_string(n))));
    ASSERT_FALSE(ids.back().empty()) << n;
  }
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"skip", 1}, {"count", 1}, {"status", 503}});
  EXPECT_EQ(a_->sync()["state"], "error");
  EXPECT_EQ(b_->sync()["state"], "idle");
  server_->clear_faults();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  size_t missing = 0;
  for (const auto& id : ids) missing += !fs::exists(root_b() / "attachments" / id);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(catalog(*b_), catalog(*a_));
  EXPECT_EQ(slurp(root_b() / "attachments" / ids.back()), slurp(root_a() / "attachments" / ids.back()));
}

// The server answers a revoked device's HEAD with the code in a header, a
// HEAD reply having no body: B's download says it is revoked, not merely
// unauthenticated. Once the refusal ends, the next cycle takes the blob.
TEST_F(AttachmentsAcrossDevices, ADownloadRefusedAsRevokedSaysTheDeviceIsRevoked) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  restart_on_manual_clock(b_, "b", id_b_);
  const std::string id = import(*a_, source("harbour.gif", picture_bytes(5000, 9)));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a_->sync()["state"], "idle");

  server_->fault({{"method", "HEAD"}, {"path", "/attachments/*"}, {"status", 401},
                  {"headers", {{"x-error-code", "device_revoked"}}}, {"count", -1}});
  const json refused = b_->call("sync|sync_now");
  server_->clear_faults();
  EXPECT_EQ(refused["ok"].value("state", ""), "error") << refused.dump();
  EXPECT_EQ(refused["ok"].value("detail", ""), "device_revoked") << refused.dump();
  EXPECT_FALSE(fs::exists(root_b() / "attachments" / id));

  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(slurp(root_b() / "attachments" / id), slurp(root_a() / "attachments" / id));
}

}  // namespace
}  // namespace zuvo::syncplanes_test
