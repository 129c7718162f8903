// The head a device publishes lists its notes and its attachment blobs: the
// content digest is the manifest digest over the note nonce map with every
// local attachment blob added. Two zuvo_headless devices of one account
// through zuvo_test_server; the other device takes the head and the blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/state/sync_records.h"
#include "desktop/synccycle/two_devices.h"
#include "protocol/hex.h"

namespace zuvo::synccycle_test {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The content digest of the head in "vault.head-state": the body follows
// the six-byte header, after the signature block for a signed head.
std::string head_digest_hex(const fs::path& root) {
  const std::string state = slurp(root / "vault.head-state");
  if (state.size() < 6) return {};
  const size_t body = 6 + (uint8_t(state[5]) == 1 ? 0 : 3389);
  if (state.size() < body + 60) return {};
  return lower_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(state.data()) + body + 28, 32));
}

std::string digest_hex(const std::map<std::string, std::string>& blobs) {
  std::vector<sync::ManifestEntry> entries;
  for (const auto& [id, nonce] : blobs) {
    sync::ManifestEntry e;
    auto i = decode_hex_vec(id);
    auto n = decode_hex_vec(nonce);
    if (!i || !n || i->size() != 16 || n->size() != 24) return {};
    std::copy(i->begin(), i->end(), e.blob_id.begin());
    std::copy(n->begin(), n->end(), e.content_nonce.begin());
    entries.push_back(e);
  }
  auto d = sync::vault_manifest_digest(std::move(entries));
  return d ? lower_hex(*d) : std::string();
}

using SyncEndsHeadManifest = TwoDevices;

TEST_F(SyncEndsHeadManifest, TheHeadsDigestCoversTheNotesAndTheAttachmentBlobs) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Chart\n\nthe harbour chart\n");
  const fs::path picture = dir_ / "chart.gif";
  write_text(picture, "GIF89a the chart of the harbour, drawn by hand");
  json imported = a_->ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", picture.string()}}}});
  const std::string attachment = imported.is_object() ? imported.value("id", std::string()) : std::string();
  ASSERT_EQ(attachment.size(), 64u);
  ASSERT_EQ(a_->sync()["state"], "idle");

  // What A's sync state records of the note and of the attachment's blob.
  const fs::path root = a_->vault(id_a_);
  json state = json::parse(slurp(root / "sync-state.json"));
  std::string note_blob = note;
  note_blob.erase(std::remove(note_blob.begin(), note_blob.end(), '-'), note_blob.end());
  std::transform(note_blob.begin(), note_blob.end(), note_blob.begin(), ::tolower);
  const std::string attachment_blob = attachment.substr(0, 32);
  std::map<std::string, std::string> notes, all;
  for (const auto& id : a_->ids()) {
    std::string blob = id;
    blob.erase(std::remove(blob.begin(), blob.end(), '-'), blob.end());
    std::transform(blob.begin(), blob.end(), blob.begin(), ::tolower);
    ASSERT_TRUE(state["blobs"].contains(blob)) << blob;
    notes[blob] = state["blobs"][blob]["content_nonce_hex"];
  }
  ASSERT_TRUE(notes.contains(note_blob));
  ASSERT_TRUE(state["blobs"].contains(attachment_blob)) << state["blobs"].dump();
  all = notes;
  all[attachment_blob] = state["blobs"][attachment_blob]["content_nonce_hex"];

  EXPECT_EQ(head_digest_hex(root), digest_hex(all));
  EXPECT_NE(digest_hex(all), digest_hex(notes));

  // B takes the head and both blobs.
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(note), "# Chart\n\nthe harbour chart\n");
  EXPECT_EQ(slurp(b_->vault(id_b_) / "attachments" / attachment), slurp(root / "attachments" / attachment));
  EXPECT_EQ(head_digest_hex(b_->vault(id_b_)), head_digest_hex(root));
  EXPECT_EQ(a_->sync()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::synccycle_test
