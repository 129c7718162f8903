// The attachments plane inside the cycle body against zuvo_test_server: the
// push decision of a catalog the cycle did not fetch, a refused upload, a
// blob listed without a catalog entry, a served blob with another nonce, a
// newer server version taken in rather than overwritten, and a rate-limited
// catalog fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/sync/enrolment/devices.h"
#include "core/plugins/sync/planes/attachment_planes.h"
#include "core/plugins/sync/planes/attachment_transfer.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/syncplanes/plane_cycle.h"
#include "core/task.h"
#include "core/unlock/vault_writer.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;

TEST(AttachmentCatalogPushDecision, ACatalogTheCycleDidNotFetch) {
  const ContentNonce n{1}, m{2};
  const std::string n_hex = hex_lower(ByteView(n)), m_hex = hex_lower(ByteView(m));
  struct Case {
    const char* what;
    bool local_copy;
    std::optional<ContentNonce> local;
    std::optional<std::string> synced;
    size_t entries;
    bool push;
  };
  const std::vector<Case> cases = {
      {"no local copy", false, std::nullopt, m_hex, 3, false},
      {"unchanged since the last sync", true, n, n_hex, 3, false},
      {"neither nonce", true, std::nullopt, std::nullopt, 3, false},
      {"entries, never synced", true, n, std::nullopt, 1, true},
      {"no entries, never synced", true, n, std::nullopt, 0, false},
      {"changed since the last sync", true, n, m_hex, 2, true},
      {"emptied since the last sync", true, n, m_hex, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_catalog_needs_push(c.local_copy, c.local, c.synced, c.entries), c.push) << c.what;
}

struct Vault {
  Vault(const fs::path& root, const unlock_test::WrittenVault& v, const std::array<uint8_t, 16>& account)
      : dir(root), vault_id(account) {
    fs::create_directories(dir / "notes");
    fs::create_directories(dir / "attachments");
    put(dir / "vault.meta", v.meta);
    keys.items_key = v.items_key.copy();
    keys.items_key_id = v.items_key_id.bytes;
    tier = KeyTier{KeyTier::Kind::Owner, v.root_key.copy()};
  }
  static void put(const fs::path& p, ByteView b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
  }
  // Seals content as an attachment blob; with `listed`, into the catalog too.
  AttachmentId add(const std::string& content, bool listed = true) {
    ByteView c(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    auto id = attachments::attachment_content_id(tier.key.span(), c);
    put(dir / "attachments" / attachments::attachment_id_hex(id), seal(id, content));
    if (listed) {
      attachments::CatalogEntry e;
      e.content_type = "image/gif";
      e.created_at = 1700000000;
      e.filename = "p.gif";
      e.size = content.size();
      e.version = 1;
      catalog[attachments::attachment_id_hex(id)] = e;
      write_catalog();
    }
    return id;
  }
  Bytes seal(const AttachmentId& id, const std::string& content) const {
    ByteView c(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    return *attachments::encode_attachment_blob(true, keys.items_key.span(), keys.items_key_id, id,
                                                attachments::text_bytes("image/gif"), c);
  }
  void write_catalog() {
    Key32 key = singleton_subkey(tier, true, subkey_label::kAttachmentCatalog);
    put(dir / "vault.attachments", *attachments::seal_attachments_catalog(true, key.span(), vault_id, catalog));
  }
  fs::path blob(const AttachmentId& id) const { return dir / "attachments" / attachments::attachment_id_hex(id); }

  fs::path dir;
  std::array<uint8_t, 16> vault_id{};
  notes::NoteKeys keys;
  KeyTier tier;
  SyncState state;
  attachments::AttachmentCatalog catalog;
};

class AttachmentsPlaneCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acc_.open("attachment-plane"));
    a_ = std::make_unique<Vault>(acc_.dir / "a", acc_.written, acc_.id);
    b_ = std::make_unique<Vault>(acc_.dir / "b", acc_.written, acc_.id);
    set_retry_sleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override { set_retry_sleeper(nullptr); }
  Result<BodyOutcome, SyncError> cycle(Vault& v, AttachmentsPlane& plane) {
    std::vector<CyclePlane*> planes{&plane};
    return plane_test::run_cycle(acc_, v.dir, v.keys, v.tier, v.state, planes);
  }
  Result<BodyOutcome, SyncError> cycle(Vault& v) {
    AttachmentsPlane plane;
    return cycle(v, plane);
  }
  int requests(const std::string& method, const std::string& prefix) {
    int n = 0;
    for (const auto& r : acc_.server->requests())
      n += r.value("method", "") == method && r.value("path", "").starts_with(prefix);
    return n;
  }

  plane_test::ServedAccount acc_;
  std::unique_ptr<Vault> a_, b_;
};

TEST_F(AttachmentsPlaneCycle, ARefusedUploadEndsTheCycleAfterOneAttempt) {
  a_->add("GIF89a refused");
  acc_.server->control(HttpMethod::Post, "/faults", {{"method", "PUT"}, {"path", "/attachments/*"}, {"status", 413},
                                                 {"count", -1}});
  auto r = cycle(*a_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::push(PushError::PayloadTooLarge));
  // The server logs a request once it has answered it: the refused upload,
  // the cycle's last request, may be logged a moment after the cycle ended.
  for (int i = 0; i < 1000 && requests("PUT", "/attachments/") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(requests("PUT", "/attachments/"), 1);
  EXPECT_EQ(requests("POST", "/sync/push"), 0);
}

TEST_F(AttachmentsPlaneCycle, ABlobListedWithoutACatalogEntryIsLeftAlone) {
  const AttachmentId listed = a_->add("GIF89a in the catalog");
  const AttachmentId stray = a_->add("GIF89a in no catalog", false);
  AttachmentsPlane up;
  ASSERT_TRUE(cycle(*a_, up));
  EXPECT_EQ(up.counts().uploaded, 2u);
  AttachmentsPlane down;
  ASSERT_TRUE(cycle(*b_, down));
  EXPECT_EQ(down.counts().downloaded, 1u);
  EXPECT_EQ(Vault::get(b_->blob(listed)), Vault::get(a_->blob(listed)));
  EXPECT_FALSE(fs::exists(b_->blob(stray)));
  EXPECT_FALSE(b_->state.blobs.count(hex_lower(ByteView(stray.data(), 16))));
  EXPECT_TRUE(b_->state.blobs.count(hex_lower(ByteView(listed.data(), 16))));
  EXPECT_EQ(down.catalog_phase().catalog.size(), 1u);
  // Nothing changed: no transfer and no push on either side.
  acc_.server->control(HttpMethod::Post, "/log/clear");
  ASSERT_TRUE(cycle(*a_));
  ASSERT_TRUE(cycle(*b_));
  EXPECT_EQ(requests("PUT", "/attachments/") + requests("GET", "/attachments/") + requests("POST", "/sync/push"), 0);
}

TEST_F(AttachmentsPlaneCycle, AServedBlobUnderAnotherNonceIsNotWrittenAndIsOfferedAgain) {
  const AttachmentId id = a_->add("GIF89a honest");
  // The blob goes up, but its reference names another nonce.
  Bytes sealed = Vault::get(a_->blob(id));
  ASSERT_TRUE(upload_attachment_blob(*acc_.transport, acc_.token, id, sealed));
  PushBlob ref;
  ref.blob_id = attachment_blob_id(id);
  ref.content_nonce.fill(0x5a);
  ref.attachment_id = id;
  std::vector<PushBlob> refs{ref};
  ASSERT_TRUE(push_changes(*acc_.transport, acc_.token, refs, nullptr));
  // The catalog arrives with an honest cycle of A; its own blob is recorded.
  a_->state.blobs[hex_lower(ByteView(ref.blob_id))] = BlobSyncState{hex_lower(ByteView(ref.content_nonce)), {}, 0};
  fs::remove(a_->blob(id));
  ASSERT_TRUE(cycle(*a_));
  AttachmentsPlane down;
  ASSERT_TRUE(cycle(*b_, down));
  EXPECT_EQ(down.counts().downloaded, 0u);
  EXPECT_FALSE(fs::exists(b_->blob(id)));
  EXPECT_FALSE(b_->state.blobs.count(hex_lower(ByteView(ref.blob_id))));
  EXPECT_EQ(b_->state.cursor, 0u) << "the cursor stays for the next cycle";
}

TEST_F(AttachmentsPlaneCycle, ANewerServerVersionIsTakenInNotOverwritten) {
  const AttachmentId id = a_->add("GIF89a first seal");
  ASSERT_TRUE(cycle(*a_));
  ASSERT_TRUE(cycle(*b_));
  // B seals the same content afresh and its reference lands first.
  const Bytes resealed = b_->seal(id, "GIF89a first seal");
  Vault::put(b_->blob(id), resealed);
  ASSERT_TRUE(cycle(*b_));
  // A still holds the first seal, now one version behind the server's.
  Vault::put(a_->blob(id), a_->seal(id, "GIF89a first seal"));
  acc_.server->control(HttpMethod::Post, "/log/clear");
  ASSERT_TRUE(cycle(*a_));
  EXPECT_EQ(requests("PUT", "/attachments/"), 0);
  EXPECT_EQ(Vault::get(a_->blob(id)), Vault::get(b_->blob(id))) << "the server's copy replaced the stale one";
}

TEST_F(AttachmentsPlaneCycle, ARateLimitedCatalogFetchEndsTheCycleWithPull) {
  a_->add("GIF89a one");
  ASSERT_TRUE(cycle(*a_));
  acc_.server->control(HttpMethod::Post, "/faults", {{"method", "GET"}, {"path", "/sync/blob"}, {"status", 429},
                                                 {"count", -1}});
  const Bytes before = Vault::get(b_->dir / "vault.attachments");
  auto r = cycle(*b_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::pull(FetchError::RateLimited));
  // The server logs a request once its answer is out, which can be just
  // after the client has read it.
  for (int i = 0; i < 100 && requests("GET", "/sync/blob") < 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(requests("GET", "/sync/blob"), 7);
  EXPECT_EQ(Vault::get(b_->dir / "vault.attachments"), before);
}

// The server names a revoked device in a header: a HEAD reply has no body
// to carry the code.
TEST_F(AttachmentsPlaneCycle, ADownloadByARevokedDeviceIsRefusedAsRevoked) {
  const AttachmentId id = a_->add("GIF89a for the other device");
  ASSERT_TRUE(cycle(*a_));
  auto got = download_attachment_blob(*acc_.transport, acc_.token, id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Vault::get(a_->blob(id)));

  ASSERT_TRUE(revoke_device(*acc_.transport, acc_.token, acc_.device));
  auto refused = download_attachment_blob(*acc_.transport, acc_.token, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FetchError::DeviceRevoked);
}

}  // namespace
}  // namespace zuvo::sync
