// The personality inside the cycle body against zuvo_test_server: two vault
// folders of one account stand for two devices. When both changed the
// personality since their last sync, the document whose newest directive is
// strictly newer wins whole, and the other side takes it; the file's surplus
// slot copies are tidied when its first copy opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/sync/planes/ai_planes.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"
#include "core/syncplanes/plane_cycle.h"
#include "core/task.h"
#include "protocol/agent_personality_blob.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), {});
}

class PersonalityPlaneCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acc_.open("personality-plane"));
    keys_.items_key = acc_.written.items_key.copy();
    keys_.items_key_id = acc_.written.items_key_id.bytes;
    tier_ = KeyTier{KeyTier::Kind::Owner, acc_.written.root_key.copy()};
    for (const char* name : {"a", "b"}) {
      const fs::path root = acc_.dir / name;
      fs::create_directories(root / "notes");
      put(root / "vault.meta", acc_.written.meta);
      // The agent's stores sync only while the vault's preferences switch
      // its features on.
      Prefs p = prefs::default_prefs();
      p.ai_enabled = true;
      AccountHash vault{};
      vault.bytes = acc_.id;
      auto sealed = prefs::seal_prefs_blob(true, singleton_subkey(tier_, true, 1).span(), vault, p);
      ASSERT_TRUE(sealed);
      put(root / "vault.prefs", *sealed);
    }
  }
  fs::path root(int device) const { return acc_.dir / (device == 0 ? "a" : "b"); }
  Bytes sealed_personality(const json& doc) {
    const Key32 key = derive_subkey(true, tier_.key.span(), SubkeyLabel::AgentPersonality);
    auto sealed = seal_personality_blob(true, key.span(), Id16View(acc_.id), bytes_of(doc.dump()));
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : Bytes{};
  }
  // A document whose one directive was last changed at `stamp`, or text
  // that is no JSON at all.
  Bytes personality(const std::string& text, std::optional<uint64_t> stamp) {
    if (!stamp) {
      const Key32 key = derive_subkey(true, tier_.key.span(), SubkeyLabel::AgentPersonality);
      return seal_personality_blob(true, key.span(), Id16View(acc_.id), bytes_of(text)).value();
    }
    return sealed_personality({{"directives", json::array({{{"text", text}, {"updated_at", *stamp}}})}});
  }
  Result<BodyOutcome, SyncError> cycle(int device, VaultIo* io = nullptr) {
    auto planes = make_ai_planes();
    std::vector<CyclePlane*> list;
    for (auto& p : planes) list.push_back(p.get());
    return plane_test::run_cycle(acc_, root(device), keys_, tier_, state_[device], list, &tier_.key, io);
  }
  Bytes file(int device) { return read_bytes(personality_file_path(root(device))); }

  plane_test::ServedAccount acc_;
  notes::NoteKeys keys_;
  KeyTier tier_;
  SyncState state_[2];
};

// Both devices changed the personality since it last synced; A's edit meets
// B's, which reached the server first.
TEST_F(PersonalityPlaneCycle, WhenBothChangedTheNewerDocumentWinsWholeOnBothDevices) {
  struct Case {
    const char* what;
    std::optional<uint64_t> a_stamp, b_stamp;  // none: A's text is no JSON (stamp 0)
    bool a_wins;
  };
  const std::vector<Case> cases = {
      {"A's newest directive is newer", 1'700'000'000'500, 1'700'000'000'400, true},
      {"B's newest directive is newer", 1'700'000'000'400, 1'700'000'000'500, false},
      {"an equal stamp keeps the server's", 1'700'000'000'500, 1'700'000'000'500, false},
      {"A's document does not parse, B's stamp is 0", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    const Bytes first = personality("first " + std::string(c.what), 1);
    put(personality_file_path(root(0)), first);
    ASSERT_TRUE(cycle(0)) << c.what;
    ASSERT_TRUE(cycle(1)) << c.what;
    ASSERT_EQ(file(1), first) << c.what;

    const Bytes theirs = personality("B " + std::string(c.what), c.b_stamp);
    put(personality_file_path(root(1)), theirs);
    ASSERT_TRUE(cycle(1)) << c.what;
    const Bytes mine = personality("A " + std::string(c.what), c.a_stamp);
    put(personality_file_path(root(0)), mine);
    ASSERT_TRUE(cycle(0)) << c.what;
    EXPECT_EQ(file(0), c.a_wins ? mine : theirs) << c.what;

    ASSERT_TRUE(cycle(1)) << c.what;
    EXPECT_EQ(file(1), c.a_wins ? mine : theirs) << c.what;
  }
}

// Slot copies of the file stand behind it on a store that keeps them: when
// the first copy opens, the surplus one goes.
TEST_F(PersonalityPlaneCycle, TheFirstOfTwoCopiesOpeningTidiesTheSlotCopies) {
  const fs::path path = personality_file_path(root(0));
  const Bytes bytes = personality("keep answers short", 5);
  put(path, bytes);
  plane_test::expect_slot_copies_tidied(path, bytes,
                                        [&](test_support::FaultyIo& io) { return bool(cycle(0, &io)); });
}

}  // namespace
}  // namespace zuvo::sync
