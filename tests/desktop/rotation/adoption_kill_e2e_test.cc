// A device that takes a group-key rotation is killed (SIGKILL) while it
// does, in a vault large enough that its re-key takes seconds. O has two
// devices, A1 and A2, and shares the vault with K and L. A2 and L each write
// three notes and edit two while they are away; A1 removes K; then A2 (O's
// other device) or L (a member that stays) syncs and so takes the new
// epoch: it fetches the attachment it lacks while it still holds the
// retired key, re-keys every local file and writes the new vault.meta last.
//
// A2 may also be two rotations behind: A1 removes K and then L, and A2
// jumps from its epoch over the one between.
//
// The cut lands at each named point of the re-key and of the cycle that
// follows it (its listing recorded before the catalog is merged), at
// moments read off the device's folder (the staging begun, the journal
// written, the promotion half done, the new vault.meta in place) and after
// random delays within the time the uncut adoption took. After a restart
// and an unlock the device reads every note, its writes reach A1, its
// preferences, attachments, device bindings and roster open, and it syncs
// on.
//
// The cuts of the journal window (the journal written, the promotion half
// done and, on a device taking the rotation, the new vault.meta beside the
// journal) are also made in a vault of 2,000 notes, where finishing the re-key at the unlock takes seconds, and
// the device is started again as a person starts it: on its own clock, its
// loop cycling as soon as the vault opens, and a note written at once. The
// same is done to A1 itself, cut in its removal's journal window: A2 pushes
// what it wrote while away, and lines in many notes, before A1 starts again,
// and L brings its writes after.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "desktop/scratch_root.h"
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};
// As a person starts the program: its loop runs on the real clock.
const std::vector<std::string> kOwnClock = {"ZUVO_TEST_PERSON_KDF=cheap"};
constexpr const char* kDateFormat = "dd.MM.yyyy";

// ZUVO_ADOPTION_KILL_NOTES, when set, asks for another count of notes.
std::optional<size_t> asked_count() {
  if (const char* n = std::getenv("ZUVO_ADOPTION_KILL_NOTES")) return std::max<size_t>(8, std::strtoul(n, nullptr, 10));
  return std::nullopt;
}

// The notes A1 writes before the removal.
size_t seeded_count() {
  if (auto n = asked_count()) return *n;
#if defined(__SANITIZE_ADDRESS__)
  // Every step runs several times slower under the sanitizers; a smaller
  // vault keeps the same cuts within the test's time.
  return 150;
#else
  return 1000;
#endif
}
// For a device started on its own clock: enough notes that finishing the
// re-key at the unlock outlasts the start of the loop's first cycle.
size_t own_clock_count() {
  if (auto n = asked_count()) return *n;
#if defined(__SANITIZE_ADDRESS__)
  // The re-key of each file slows down as much as the loop's start does.
  return 500;
#else
  return 2000;
#endif
}

std::string noise(size_t size, uint64_t seed) {
  std::string s;
  std::mt19937_64 rng(seed);
  while (s.size() < size) {
    uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - s.size()));
  }
  return s;
}

// A folder a killed program's keyring daemon may still be tidying.
void remove_tree(const fs::path& p) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "could not remove " << p;
}

size_t staged_in(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().ends_with(".rekeytmp");
  return n;
}
std::vector<std::string> leftovers(const fs::path& vault) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    const std::string name = e.path().filename().string();
    if (name == ".rekey-journal" || name.ends_with(".rekeytmp")) out.push_back(name);
  }
  return out;
}

// Who is cut: the device taking the rotation, or A1 making it.
enum class Taker { OwnersOtherDevice, StayingMember, Remover };

// Where a cut lands: a named point of the re-key (the program stops itself
// there), a state of the device's folder, or a delay after the sync began
// (the fraction of the uncut adoption's time).
struct Moment {
  std::string name;
  std::string point;  // "<point>" or "<point>:<hit>"
  std::function<bool(const fs::path& vault)> reached;
  double fraction = -1;
};

class AdoptionUnderKill : public SharedVault {
 protected:
  fs::path folder(Taker t) const {
    return dir_ / (t == Taker::OwnersOtherDevice ? "a2" : t == Taker::StayingMember ? "l" : "o");
  }
  std::string vault_on(Taker t) const {
    return t == Taker::OwnersOtherDevice ? a2_vault_ : t == Taker::StayingMember ? l_vault_ : a1_vault_;
  }
  fs::path vault_dir(Taker t) const { return folder(t) / "data" / "quvant.desktop" / "vaults" / vault_on(t); }

  std::string import(Device& d, const std::string& name, const std::string& bytes) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    json r = d.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
    return r.is_object() ? r.value("id", std::string()) : std::string();
  }
  std::string exported(Device& d, const std::string& id, json& answer) {
    const fs::path out = dir_ / ("export-" + std::to_string(++exports_));
    answer = d.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    return fs::exists(out) ? file_text(out) : std::string();
  }

  // The vault as every device holds it before the removal, of `count`
  // notes; A2 and L then write while away, A1 removes K (and, for `removals`
  // of two, L), and every folder is saved. For a cut of the remover the
  // folders are saved before the removal.
  void prepare(int removals, size_t count, bool remover = false) {
    o_ = person("o");
    r_ = person("k");
    m_ = person("l", {"ZUVO_TEST_CLOCK=manual"});
    a1_vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& a1 = *o_.device;
    for (size_t i = 0; i < count; ++i) {
      const std::string text = "# Tide table " + std::to_string(i) + "\n\nhigh water at " + std::to_string(i % 24) +
                               ":00, written on the first device\n";
      const std::string id = a1.create(text);
      ASSERT_FALSE(id.empty());
      seeded_.push_back(id);
      expected_[id] = text;
    }
    a1.ok("prefs|set_date_format", {{"value", kDateFormat}});
    chart_ = noise(300 * 1000, 11);
    chart_id_ = import(a1, "chart.bin", chart_);
    ASSERT_EQ(chart_id_.size(), 64u);
    EXPECT_EQ(a1.sync()["state"], "idle");

    // A2 joins the person on a still clock.
    x_.device = std::make_unique<Device>(dir_ / "a2", kStill);
    Device& a2 = *x_.device;
    a2.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a2.ok("sync|sync_person_join_device",
          {{"personIdHex", o_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", o_.phrase}});
    const std::string a2_device = json::parse(file_text(person_auth_file("a2")))["device_id_hex"];
    a1.ok("sync|sync_approve_device", {{"deviceIdHex", a2_device}});
    ASSERT_EQ(a2.ok("sync|sync_person_claim_device")["approved"], true);
    json listed = a2.ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    a2_vault_ = listed[0].value("vault_id", "");
    a2.ok("vault-unlock|unlock", {{"vaultId", a2_vault_}, {"password", kPassword}});
    a2.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    EXPECT_EQ(a2.sync()["state"], "idle");

    json to_k = invite(a1, r_.code);
    json to_l = invite(a1, m_.code);
    ASSERT_TRUE(to_k.contains("ok") && to_l.contains("ok")) << to_k.dump() << to_l.dump();
    k_fp_ = to_k["ok"]["member_fingerprint_hex"];
    l_fp_ = to_l["ok"]["member_fingerprint_hex"];
    EXPECT_EQ(a1.sync()["state"], "idle");
    for (auto [p, id] : {std::pair{&r_, &k_vault_}, std::pair{&m_, &l_vault_}}) {
      const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
      json joined = accept(*p, invite_id, o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      *id = joined["ok"]["vault_id"];
      EXPECT_EQ(p->device->sync()["state"], "idle");
    }
    EXPECT_EQ(a1.sync()["state"], "idle");
    for (Device* d : {&a2, m_.device.get()}) {
      EXPECT_EQ(d->sync()["state"], "idle");
      ASSERT_EQ(d->read(seeded_.back()), expected_[seeded_.back()]);
      json answer;
      ASSERT_TRUE(exported(*d, chart_id_, answer) == chart_) << answer.dump();
    }

    // An attachment only the server holds when A2 and L take the rotation.
    letter_ = "a letter filed before the removal\n";
    letter_id_ = import(a1, "letter.txt", letter_);
    ASSERT_EQ(letter_id_.size(), 64u);
    EXPECT_EQ(a1.sync()["state"], "idle");

    // A2 and L write while away.
    for (auto [d, from] : {std::pair{&a2, size_t(0)}, std::pair{m_.device.get(), size_t(2)}}) {
      auto& mine = d == &a2 ? away_[Taker::OwnersOtherDevice] : away_[Taker::StayingMember];
      for (size_t i = from; i < from + 2; ++i) {
        const std::string text = "# Tide table " + std::to_string(i) + "\n\nedited while away\n";
        d->update(seeded_[i], text);
        mine[seeded_[i]] = text;
      }
      for (const char* title : {"Gull", "Kelp", "Skiff"}) {
        const std::string text = std::string("# ") + title + "\n\nwritten while away\n";
        mine[d->create(text)] = text;
      }
    }

    const uint64_t before = epoch_of(vault_dir(Taker::OwnersOtherDevice));
    if (remover) {
      new_epoch_ = epoch_of(a1.vault(a1_vault_)) + 1;
      save();
      return;
    }
    for (const std::string* fp : {&k_fp_, &l_fp_}) {
      if (fp == &l_fp_ && removals < 2) break;
      ASSERT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", *fp}}), json({{"ok", nullptr}}));
      EXPECT_EQ(a1.sync()["state"], "idle");
    }
    new_epoch_ = epoch_of(a1.vault(a1_vault_));
    ASSERT_EQ(new_epoch_, before + static_cast<uint64_t>(removals));
    ASSERT_LT(epoch_of(vault_dir(Taker::StayingMember)), new_epoch_);
    save();
  }
  void save() {
    o_.device.reset();
    x_.device.reset();
    r_.device.reset();
    m_.device.reset();
    server_.reset();
    for (const char* part : {"o", "a2", "l", "server-data"}) test_scratch::copy_tree(dir_ / part, dir_ / "saved" / part);
  }

  void restore() {
    o_.device.reset();
    x_.device.reset();
    m_.device.reset();
    server_.reset();
    for (const char* part : {"o", "a2", "l", "server-data"}) {
      remove_tree(dir_ / part);
      test_scratch::copy_tree(dir_ / "saved" / part, dir_ / part);
    }
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
  }
  // The taker's program, its vault open (and, on A2, its person unlocked).
  Device& start(Taker t, std::vector<std::string> env) {
    if (t == Taker::Remover) return start_a1(std::move(env));
    auto& slot = t == Taker::OwnersOtherDevice ? x_.device : m_.device;
    slot = std::make_unique<Device>(folder(t), std::move(env));
    Device& d = *slot;
    d.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    if (t == Taker::OwnersOtherDevice) {
      d.ok("vault-unlock|unlock", {{"vaultId", a2_vault_}, {"password", kPassword}});
      if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
        d.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    } else {
      EXPECT_EQ(d.call("sync|sync_person_unlock_member_vault_with_password",
                       {{"vaultIdHex", l_vault_}, {"password", kMemberPassword}}),
                json({{"ok", nullptr}}));
    }
    return d;
  }
  Device& start_a1(std::vector<std::string> env = kStill) {
    o_.device = std::make_unique<Device>(dir_ / "o", std::move(env));
    Device& a1 = *o_.device;
    a1.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a1.ok("vault-unlock|unlock", {{"vaultId", a1_vault_}, {"password", kPassword}});
    if (a1.ok("sync|sync_person_status")["identity_unlocked"] != true)
      a1.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return a1;
  }

  // One cut: the taker syncs and is stopped at `m`; answers how long the
  // adoption ran (uncut: until its sync answered).
  std::chrono::milliseconds cut(Taker t, const Moment& m, bool uncut = false) {
    std::vector<std::string> env = kStill;
    if (!m.point.empty()) env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:" + m.point);
    Device& d = start(t, env);
    const auto began = std::chrono::steady_clock::now();
    if (uncut || !m.point.empty()) {
      json answer = d.call("sync|sync_now");
      if (uncut) {
        EXPECT_EQ(answer.value("ok", json()).value("state", ""), "idle") << answer.dump();
      } else {
        EXPECT_FALSE(answer.contains("ok")) << "the adoption ran to its end: " << answer.dump();
      }
    } else {
      d.post("sync|sync_now");
      const auto deadline = began + std::chrono::seconds(180);
      const auto due = m.fraction >= 0 ? began + std::chrono::milliseconds(static_cast<int64_t>(
                                                     m.fraction * static_cast<double>(uncut_.count())))
                                       : deadline;
      bool answered = false;
      // Polled: the cut is meant to land wherever the adoption stands then.
      while (std::chrono::steady_clock::now() < deadline) {
        if (m.reached && m.reached(vault_dir(t))) break;
        if (m.fraction >= 0 && std::chrono::steady_clock::now() >= due) break;
        if (d.answer_waiting(2)) {
          answered = true;
          break;
        }
      }
      if (m.reached) {
        EXPECT_FALSE(answered) << "the adoption ended before the cut";
      }
      EXPECT_TRUE(d.kill9());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    (t == Taker::OwnersOtherDevice ? x_.device : m_.device).reset();
    return took;
  }
  // A1 removes K and is stopped at the named point `m` of its re-key.
  void cut_removal(const Moment& m) {
    std::vector<std::string> env = kStill;
    env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:" + m.point);
    Device& a1 = start_a1(env);
    json answer = a1.call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp_}});
    EXPECT_FALSE(answer.contains("ok")) << "the removal ran to its end: " << answer.dump();
    o_.device.reset();
  }

  // Reads every note of `want` on `d`; answers how many read otherwise
  // (the first few are reported).
  size_t unread(Device& d, const std::map<std::string, std::string>& want, const char* who) {
    size_t n = 0;
    for (const auto& [id, text] : want) {
      const std::string got = d.read(id);
      if (got != text && ++n <= 5) {
        ADD_FAILURE() << who << ": " << id << " reads \"" << got << "\"";
      }
    }
    return n;
  }
  // The taker's preferences, attachments, device bindings and roster open.
  void expect_stores_open(Device& d) {
    const json prefs = d.ok("prefs|prefs_read");
    EXPECT_EQ(prefs.is_object() && prefs.contains("date_format") ? prefs["date_format"].dump() : prefs.dump(),
              json(kDateFormat).dump());
    const json catalog = d.ok("attachments|catalog_list");
    EXPECT_NE(catalog.dump().find(chart_id_), std::string::npos) << catalog.dump();
    EXPECT_NE(catalog.dump().find(letter_id_), std::string::npos) << catalog.dump();
    json answer;
    EXPECT_TRUE(exported(d, chart_id_, answer) == chart_) << answer.dump();
    EXPECT_TRUE(exported(d, letter_id_, answer) == letter_) << answer.dump();
    const json text = d.call("attachments|attachment_read_text", {{"id", letter_id_}});
    EXPECT_NE(text.dump().find("a letter filed before the removal"), std::string::npos) << text.dump();
    const json bound = d.ok("device-binding|device_bindings_list");
    EXPECT_TRUE(bound.is_object() && !bound.value("rows", json::array()).empty()) << bound.dump();
    const json roster = d.ok("sync|sync_list_roster");
    EXPECT_TRUE(roster.is_object() && !roster.value("members", json::array()).empty()) << roster.dump();
  }
  // A note written on `d` as soon as its vault opened, while its loop's
  // first cycle runs: answers its id and adds it to `want`.
  std::string write_at_start(Device& d, std::map<std::string, std::string>& want) {
    const std::string text = "# At the start\n\nwritten as soon as the vault opened again\n";
    json made = d.call("notes|note_create", {{"plaintext", text}});
    EXPECT_TRUE(made.contains("ok") && made["ok"].is_string()) << made.dump();
    if (!made.contains("ok") || !made["ok"].is_string()) return {};
    want[made["ok"]] = text;
    return made["ok"];
  }

  // After the restart: the taker and A1 hold every note as written, and
  // the taker's stores and attachments open and it syncs on.
  void expect_whole(Taker t) {
    Device& d = start(t, kStill);
    EXPECT_TRUE(leftovers(vault_dir(t)).empty());
    Device& a1 = start_a1();
    std::map<std::string, std::string> want = expected_;
    for (const auto& [id, text] : away_[t]) want[id] = text;
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(d.sync()["state"], "idle") << round;
      EXPECT_EQ(a1.sync()["state"], "idle") << round;
    }
    EXPECT_EQ(epoch_of(vault_dir(t)), new_epoch_);
    EXPECT_EQ(unread(d, want, "taker"), 0u);
    EXPECT_EQ(unread(a1, want, "A1"), 0u);
    expect_stores_open(d);

    // It syncs on: a note written now reaches A1, and a cycle with nothing
    // to do meets no expired cursor.
    const std::string after = d.create("# After the cut\n\nwritten once the device was back\n");
    EXPECT_EQ(d.sync()["state"], "idle");
    EXPECT_EQ(a1.sync()["state"], "idle");
    EXPECT_EQ(a1.read(after), "# After the cut\n\nwritten once the device was back\n");
    server_->clear_log();
    EXPECT_EQ(d.sync()["state"], "idle");
    server_->settle_log();
    const json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    for (const auto& r : log.value("requests", json::array())) EXPECT_NE(r.value("status", 0), 410) << r.dump();
  }

  // After a cut in the journal window: the taker started again on its own
  // clock, a note written on it at once. Then, synced with A1 (and, after a
  // cut of A1, with A2 and L, which bring what they wrote while away), every
  // device holds every note as written, the cut device's stores open, and
  // started once more it still reads the note written at its start. A cut
  // A1 starts again with A2's lines waiting on the server.
  static void expect_synced(Device& d, const std::string& who) {
    const json answer = d.call("sync|sync_now");
    const bool idle = answer.contains("ok") && answer["ok"].is_object() && answer["ok"].value("state", "") == "idle";
    EXPECT_TRUE(idle) << who << ": " << answer.dump();
  }
  void expect_whole_on_own_clock(Taker t) {
    std::map<std::string, std::string> want = expected_;
    if (t == Taker::Remover) {
      // While A1 is down, A2 pushes what it wrote while away and a line in
      // every tenth note, under the key the removal retires: A1's loop
      // pulls them as soon as its vault opens.
      Device& a2 = start(Taker::OwnersOtherDevice, kStill);
      for (const auto& [id, text] : away_[Taker::OwnersOtherDevice]) want[id] = text;
      for (size_t i = 5; i < seeded_.size(); i += 10) {
        const std::string text = expected_[seeded_[i]] + "a line A2 wrote while A1 was down\n";
        a2.update(seeded_[i], text);
        want[seeded_[i]] = text;
      }
      expect_synced(a2, "A2 before A1 starts again");
    }
    Device& d = start(t, kOwnClock);
    const std::string at_start = write_at_start(d, want);
    std::vector<std::pair<const char*, Device*>> others;
    if (t == Taker::Remover) {
      for (int round = 0; round < 2; ++round) expect_synced(d, "A1 alone, round " + std::to_string(round));
      others = {{"A2", x_.device.get()}, {"L", &start(Taker::StayingMember, kStill)}};
      for (const auto& [id, text] : away_[Taker::StayingMember]) want[id] = text;
    } else {
      others = {{"A1", &start_a1()}};
      for (const auto& [id, text] : away_[t]) want[id] = text;
    }
    for (int round = 0; round < 4; ++round) {
      expect_synced(d, "the cut device, round " + std::to_string(round));
      for (auto& [who, other] : others) expect_synced(*other, who + std::string(", round ") + std::to_string(round));
    }
    EXPECT_TRUE(leftovers(vault_dir(t)).empty());
    EXPECT_EQ(epoch_of(vault_dir(t)), new_epoch_);
    EXPECT_EQ(unread(d, want, "the cut device"), 0u);
    for (auto& [who, other] : others) EXPECT_EQ(unread(*other, want, who), 0u);
    expect_stores_open(d);

    if (t == Taker::Remover) o_.device.reset();
    else (t == Taker::OwnersOtherDevice ? x_.device : m_.device).reset();
    Device& again = start(t, kStill);
    EXPECT_TRUE(leftovers(vault_dir(t)).empty());
    EXPECT_EQ(again.read(at_start), want[at_start]) << "the note written at the start";
    expect_synced(again, "the cut device started again");
    EXPECT_EQ(unread(again, want, "the cut device started again"), 0u);
  }

  // The cuts of the journal window, each device started again on its own
  // clock, in a vault of own_clock_count() notes.
  void run_journal_window_cuts(Taker t, int removals = 1) {
    const size_t count = own_clock_count();
    prepare(removals, count, t == Taker::Remover);
    ASSERT_FALSE(HasFatalFailure());
    // A1 cut once vault.meta is written unlocks under the new key at once;
    // what A2 pushes meanwhile, under the retired key, opens with the key
    // the removal kept.
    const std::vector<Moment> moments = {
        {"at the journal", "journal", nullptr},
        {"half-way through the promotion", "promotion:" + std::to_string(count / 2), nullptr},
        {"once vault.meta is written", "vault.meta", nullptr},
    };
    for (const Moment& m : moments) {
      SCOPED_TRACE(m.name + ", started again on its own clock");
      restore();
      ASSERT_FALSE(HasFatalFailure());
      if (t == Taker::Remover) cut_removal(m);
      else cut(t, m);
      expect_whole_on_own_clock(t);
      if (HasFatalFailure()) return;
    }
  }

  void run_cuts(Taker t, int removals = 1) {
    prepare(removals, seeded_count());
    ASSERT_FALSE(HasFatalFailure());
    // The uncut adoption first: whole, and how long it takes.
    {
      SCOPED_TRACE("uncut");
      restore();
      uncut_ = cut(t, Moment{"uncut", "", nullptr}, true);
      RecordProperty("uncut_sync_ms", std::to_string(uncut_.count()));
      expect_whole(t);
    }
    const size_t count = seeded_count();
    const uint64_t epoch = new_epoch_;
    std::vector<Moment> moments = {
        {"at the staging's end", "staging", nullptr},
        {"at the journal", "journal", nullptr},
        {"half-way through the promotion", "promotion:" + std::to_string(count / 2), nullptr},
        {"once vault.meta is written", "vault.meta", nullptr},
        // The blobs fetched under the retired key are in the new epoch's
        // files, and the catalog here does not list them yet.
        {"once the next listing is recorded", "listing_saved", nullptr},
        {"while the staging runs", "",
         [count](const fs::path& v) { return staged_in(v / "notes") >= count / 3; }},
        {"once the journal is there", "", [](const fs::path& v) { return fs::exists(v / ".rekey-journal"); }},
        {"once vault.meta is at the new epoch", "", [epoch](const fs::path& v) { return epoch_of(v) == epoch; }},
    };
    const char* seed_text = std::getenv("ZUVO_ADOPTION_KILL_SEED");
    const uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> within(0.05, 1.0);
    for (int i = 0; i < 3; ++i) {
      const double f = within(rng);
      moments.push_back(Moment{"after " + std::to_string(static_cast<int>(f * 100)) + "% of the uncut time (seed " +
                                   std::to_string(seed) + ")",
                               "", nullptr, f});
    }
    for (const Moment& m : moments) {
      SCOPED_TRACE(m.name);
      restore();
      ASSERT_FALSE(HasFatalFailure());
      cut(t, m);
      expect_whole(t);
      if (HasFatalFailure()) return;
    }
  }

  std::string ns_, a1_vault_, a2_vault_, k_vault_, l_vault_, k_fp_, l_fp_;
  std::vector<std::string> seeded_;
  std::map<std::string, std::string> expected_;
  std::map<Taker, std::map<std::string, std::string>> away_;
  std::string chart_, chart_id_, letter_, letter_id_;
  uint64_t new_epoch_ = 0;
  std::chrono::milliseconds uncut_{0};
  int exports_ = 0;
};

TEST_F(AdoptionUnderKill, TheOwnersOtherDeviceKilledAnywhereInItsAdoptionEndsWhole) {
  run_cuts(Taker::OwnersOtherDevice);
}

// No re-key ever ran on A2, so nothing but the record it holds says at
// which epoch its stores are sealed.
TEST_F(AdoptionUnderKill, TheOwnersOtherDeviceTwoRotationsBehindKilledAnywhereInItsAdoptionEndsWhole) {
  run_cuts(Taker::OwnersOtherDevice, 2);
}

TEST_F(AdoptionUnderKill, AMemberThatStaysKilledAnywhereInItsAdoptionEndsWhole) { run_cuts(Taker::StayingMember); }

TEST_F(AdoptionUnderKill, TheOwnersOtherDeviceCutInItsJournalWindowAndStartedOnItsOwnClockEndsWhole) {
  run_journal_window_cuts(Taker::OwnersOtherDevice);
}

TEST_F(AdoptionUnderKill, TheOwnersOtherDeviceTwoRotationsBehindCutInItsJournalWindowAndStartedOnItsOwnClockEndsWhole) {
  run_journal_window_cuts(Taker::OwnersOtherDevice, 2);
}

TEST_F(AdoptionUnderKill, AMemberThatStaysCutInItsJournalWindowAndStartedOnItsOwnClockEndsWhole) {
  run_journal_window_cuts(Taker::StayingMember);
}

TEST_F(AdoptionUnderKill, TheRemoverCutInItsJournalWindowAndStartedOnItsOwnClockEndsWhole) {
  run_journal_window_cuts(Taker::Remover);
}

}  // namespace
}  // namespace zuvo::sharing_test
