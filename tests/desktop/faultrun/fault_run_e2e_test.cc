// A seeded run of random steps through the real programs: two zuvo_headless
// devices of one person and a member's device, all on the vault the person
// shares, against zuvo_test_server. The steps edit, create and delete notes
// (the same note on two devices before either syncs included), change
// preferences, themes, memory, chats and attachments, sync, and open, edit
// and close live sessions. Now and then a one-time fault meets a device's
// next cycle (a 500 on a push, pull or blob request, a push whose answer is
// dropped after it committed, a body cut off half-way, the server's clock
// moved past the tombstone horizon), and a device's program is killed and
// started again: idle, while the server holds an answer, at a moment drawn
// by time in a cycle or a removal, or while a device takes a removal's
// rotation. At the end the faults are cleared and the devices sync until a
// round moves nothing. Then every device holds the same notes and stores;
// no saved edit is missing (a line added to a note and deleted nowhere is
// in it, in a conflict copy or in a quarantined copy); a note deleted by a
// device that held it as saved, with no edit after it, is live nowhere; a
// memory or chat entry ends with the last text saved for it (a memory entry
// may end with one saved apart from it instead, never with one written
// over); the next cycle refuses nothing and lists from its cursor; and the
// server holds none of the texts.
//
// With membership (ZUVO_FAULT_RUN_MEMBERSHIP=0 leaves it out) a second
// member L shares the vault too, O's third device joins, either member may
// be removed (its lines that no remaining device held, and what only it
// held, may go with it; its devices keep what they held and say they are
// out), and after a removal a member that stays may add a device. Part of
// those runs let the devices' own sync loops run beside the steps
// (ZUVO_FAULT_RUN_LOOPS=1 or 0 decides), and part seed 1,000 notes first
// so that a re-key takes long enough to be cut (ZUVO_FAULT_RUN_NOTES=<n>).
// With the loops running, a device may also quit holding changes it has not
// sent and start again: only its own loop sends them, and its status says
// idle only once they went out.
//
// The seed is printed at the start and with every failure. Replay one with
// ZUVO_FAULT_RUN_SEED=<seed> (and ZUVO_FAULT_RUN_STEPS=<steps> when the run
// was longer than the default 40); ZUVO_FAULT_RUN_SEED=random draws a fresh
// seed, so a long run is e.g. ZUVO_FAULT_RUN_SEED=random
// ZUVO_FAULT_RUN_STEPS=400 with --gtest_repeat=50. Moments drawn by time
// land where the machine's pace puts them, so such a replay may cut
// elsewhere. ZUVO_FAULT_RUN_VERBOSE=1 prints the steps of a run that passed
// too, and ZUVO_FAULT_RUN_PROBE (prefs, notes, note:N, or a record magic
// such as ZUP5) what each device holds after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"
#include "protocol/base64.h"
#include "protocol/hex.h"

namespace zuvo::faultrun_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sharing_test::file_text;
using sharing_test::kMemberPassword;
using sharing_test::Person;
using synccycle_test::Device;
using synccycle_test::kPassword;

// The server's tombstone horizon (its default): a clock moved past it
// reclaims every deletion older than that.
constexpr uint64_t kHorizonSeconds = 2592000;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return end && *end == 0 ? n : fallback;
}

// A text member of a record; empty when it is absent or not a text.
std::string text_field(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// An answer's "ok" text; empty for a refusal or anything else.
std::string ok_text(const json& answer) {
  return answer.contains("ok") && answer["ok"].is_string() ? answer["ok"].get<std::string>() : std::string();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of a text, in order.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A note counts as deleted when its front matter says so.
bool deleted_text(const std::string& text) {
  if (text.rfind("---\n", 0) != 0) return false;
  const size_t end = text.find("\n---", 3);
  return contains(text.substr(0, end == std::string::npos ? text.size() : end), "\ndeleted: ");
}

// The last warnings and errors in a device's log, without colours.
std::string warnings(const fs::path& root) {
  std::vector<std::string> kept;
  std::istringstream in(headless_test::read_log(root));
  for (std::string line; std::getline(in, line);) {
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      plain += line[i];
    }
    if (contains(plain, " WARN ") || contains(plain, " ERROR ")) kept.push_back(plain.substr(0, 400));
  }
  std::string out;
  for (size_t i = kept.size() > 12 ? kept.size() - 12 : 0; i < kept.size(); ++i) out += "    " + kept[i] + "\n";
  return out;
}

// Black on white with one colour of its own, as the theme checks accept.
std::string palette(const std::string& line1) {
  json p = json::object();
  for (const char* n : {"--paper", "--paper-2", "--paper-3", "--accent-on"}) p[n] = "#ffffff";
  for (const char* n : {"--ink-0", "--ink-1"}) p[n] = "#000000";
  p["--ink-2"] = "#444444";
  p["--ink-3"] = "#666666";
  p["--line-1"] = line1;
  for (const char* n : {"--line-2", "--line-3"}) p[n] = "#dddddd";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press", "--danger", "--warning", "--success"})
    p[n] = "#003399";
  for (const char* n : {"--accent-soft", "--danger-soft", "--warning-soft", "--success-soft"}) p[n] = "#eeeeee";
  return p.dump();
}

const char* const kDateFormats[] = {"yyyy-MM-dd", "dd.MM.yyyy", "MM/dd/yyyy", "d MMM yyyy"};

// One device of the run.
struct Node {
  std::string name;    // its folder and its name in the step list
  Person* person = nullptr;
  std::string vault;   // the vault's id on this device
  std::string who;     // its person: "o" (the owner), "m" or "l" (members)
  bool member = false;  // a member's device (its agent stores live in its person's profile)
  bool present = true;  // false once its person was removed from the vault
  // Joined after a member's removal: it never held the items key that
  // attachments uploaded before the removal stay sealed under.
  bool after_removal = false;
  // A removal re-keyed the vault and this device has not finished a cycle
  // since: its next cycle takes the rotation.
  bool behind = false;
  std::set<size_t> live;  // the notes it has open live
  // A removed member's device: the run's lines of each note it held when
  // the removal took, which it keeps.
  std::map<std::string, std::vector<std::string>> held_at_removal;
  Device& device() const { return *person->device; }
};

// A saved deletion of a note.
struct Deletion {
  std::string by;               // the deleting device
  std::set<std::string> held;   // the run's lines it held
  // It held the note as saved: every line saved in it and none taken out
  // elsewhere. Such a deletion holds unless an edit it had not seen came
  // after it.
  bool whole = false;
  size_t edits = 0;             // the note's saved edits when it was made
  // Made on a removed member's device and not held by the device that
  // removed it: it went with the member.
  bool lapsed = false;
  // The device's own loop took a change from the server between the run's
  // read of the note and the deletion, so `held` may lack what it deleted.
  bool raced = false;
};

// What the devices saved of one note.
struct NoteModel {
  std::string id, title;
  std::set<std::string> added, removed;
  // Lines whose loss the run allows (unsynced lines of a removed member).
  std::set<std::string> optional;
  // Unsynced lines of a removed member that remaining devices showed only in
  // an open live session, not in a saved file: the member's device sent them
  // there live, and a session writes what it received only at its next
  // flush. Each with the devices whose sessions showed it.
  std::map<std::string, std::set<const Node*>> shown_unsaved;
  // A note that only the member held when it was removed: it may be gone
  // with the member.
  bool may_go = false;
  std::vector<Deletion> deletions;
  size_t edits = 0;  // saved edits anywhere (a line added or taken out)
};

// What the devices saved of one entry of a store (a memory entry, a chat,
// a theme, an attachment).
struct EntryModel {
  std::string id;                // the store's id for it
  std::string scope;             // whose store: "vault" or a member device's name
  std::vector<std::string> texts;  // every text saved for it, in order
  std::string deleter;           // the device that deleted it, when one did
  bool edited_apart = false;     // edited apart from its deletion: after it, or unseen by the deleter
  bool before_removal = false;   // an attachment uploaded before a member's removal
  bool may_go = false;           // only a removed member held it
  // A memory entry's: for each text after the first, the index of the text
  // its device showed when it saved it (kNone: none of them).
  std::vector<size_t> over = {};
};
constexpr size_t kNone = static_cast<size_t>(-1);

// The texts a memory entry may end with: its last text, or a text that no
// later rewrite was made over (on a device showing it, or showing a text
// made over it). Allowed: entries are kept whole, and of two rewrites made
// apart (neither device showing the other's text) the catalog merge keeps
// the one with more edits behind it, else the later one; the run does not
// follow the rows' edit counts.
std::vector<std::string> allowed_ends(const EntryModel& e) {
  if (e.over.size() + 1 != e.texts.size()) return {e.texts.back()};
  std::vector<bool> written_over(e.texts.size(), false);
  for (size_t k = 1; k < e.texts.size(); ++k)
    for (size_t j = e.over[k - 1]; j != kNone && j < k; j = j == 0 ? kNone : e.over[j - 1]) written_over[j] = true;
  std::vector<std::string> out;
  for (size_t j = 0; j < e.texts.size(); ++j)
    if (!written_over[j]) out.push_back(e.texts[j]);
  return out;
}

class FaultRun : public sharing_test::SharedVault {
 protected:
  void TearDown() override {
    if (HasFailure() || env_number("ZUVO_FAULT_RUN_VERBOSE", 0)) {
      std::cerr << "fault run " << (HasFailure() ? "failed" : "passed") << ": seed " << seed_ << ", " << steps_ << " steps; replay with ZUVO_FAULT_RUN_SEED="
                << seed_ << " ZUVO_FAULT_RUN_STEPS=" << steps_ << "\n";
      for (const auto& line : log_) std::cerr << "  " << line << "\n";
      if (HasFailure()) {
        for (const auto& n : nodes_) std::cerr << n.name << " warned:\n" << warnings(dir_ / n.name);
        for (const auto& d : end_texts_) std::cerr << d;
      }
    }
    for (auto& n : nodes_) n.person = nullptr;
    for (auto& p : later_) p.device.reset();
    l_.device.reset();
    SharedVault::TearDown();
  }

  // ---- randomness ----------------------------------------------------
  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned percent) { return pick(100) < percent; }
  template <typename T>
  const T& one_of(const std::vector<T>& v) { return v[pick(v.size())]; }

  // One line of the step list; ZUVO_FAULT_RUN_VERBOSE=2 adds the seconds
  // since the run began.
  void say(const std::string& line) {
    std::string at;
    if (env_number("ZUVO_FAULT_RUN_VERBOSE", 0) > 1)
      at = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_)
                              .count() /
                          1000.0) +
           "s ";
    log_.push_back(at + std::to_string(step_) + ": " + line);
  }
  std::string token(const std::string& what, const Node& n) {
    return "<" + what + " " + std::to_string(++tokens_) + " by " + n.name + ">";
  }

  // ---- devices -------------------------------------------------------
  // Unless the devices' own sync loops run, their timed waits stand still,
  // so no cycle runs but the run's own. Either way what they save is
  // stamped with the system's time, so the order of their saves is the
  // order of the steps.
  std::vector<std::string> still_env() const {
    return loops_ ? std::vector<std::string>{} : std::vector<std::string>{"ZUVO_TEST_CLOCK=still"};
  }

  // Notes O writes before the steps, so that a re-key takes long enough to
  // be cut; the steps never change them.
  void seed_notes(Device& d, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      const std::string text = "# Filler " + std::to_string(i) + "\n\nfiller line " + std::to_string(i) + " of the vault\n";
      json r = d.call("notes|note_create", {{"plaintext", text}});
      ASSERT_TRUE(r.contains("ok")) << r.dump();
      fillers_[ok_text(r)] = text;
    }
  }

  // The person O with two devices, the vault O shares, member M and, with
  // membership, member L.
  void set_up_run() {
    o_ = person("o1", still_env());
    const std::string vault = owner_vault(o_, namespace_);
    ASSERT_FALSE(vault.empty());
    Device& o1 = *o_.device;
    o1.ok("prefs|set_ai_enabled", {{"enabled", true}});
    seed_notes(o1, fillers_wanted_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(o1.sync()["state"], "idle");
    // O's second device joins the person and opens the vault.
    x_ = same_person(o_);
    x_.device = join_person("o2");
    ASSERT_TRUE(x_.device);
    const std::string vault2 = listed_vault(*x_.device);
    ASSERT_FALSE(vault2.empty());
    ASSERT_EQ(x_.device->ok("vault-unlock|unlock", {{"vaultId", vault2}, {"password", kPassword}}).is_null(), true);
    x_.device->ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    x_.device->ok("prefs|set_ai_enabled", {{"enabled", true}});
    ASSERT_EQ(x_.device->sync()["state"], "idle");
    nodes_.push_back(node("o1", &o_, vault, "o"));
    nodes_.push_back(node("o2", &x_, vault2, "o"));
    // The members accept O's invites.
    add_member(m_, "m");
    ASSERT_FALSE(HasFatalFailure());
    if (membership_) add_member(l_, "l");
    ASSERT_FALSE(HasFatalFailure());
    for (Node& n : nodes_) ASSERT_EQ(n.device().sync()["state"], "idle") << n.name;
  }
  // A person `who` accepts O's invite on a device of that name.
  void add_member(Person& p, const std::string& who) {
    Device& o1 = *o_.device;
    p = person(who, still_env());
    json to = invite(o1, p.code);
    ASSERT_TRUE(to.contains("ok")) << to.dump();
    fingerprints_[who] = text_field(to["ok"], "member_fingerprint_hex");
    ASSERT_EQ(o1.sync()["state"], "idle");
    const std::string invite_id = p.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
    json accepted = accept(p, invite_id, o_.code);
    ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    p.device->ok("prefs|set_ai_enabled", {{"enabled", true}});
    ASSERT_EQ(p.device->sync()["state"], "idle");
    nodes_.push_back(node(who, &p, text_field(accepted["ok"], "vault_id"), who));
  }
  static Person same_person(const Person& p) {
    Person out;
    out.phrase = p.phrase;
    out.person_id = p.person_id;
    out.code = p.code;
    return out;
  }
  static Node node(const std::string& name, Person* p, const std::string& vault, const std::string& who) {
    Node n;
    n.name = name;
    n.person = p;
    n.vault = vault;
    n.who = who;
    n.member = who != "o";
    return n;
  }
  // A new device of person O, approved from O's first device.
  std::unique_ptr<Device> join_person(const std::string& name) {
    std::vector<std::string> env = sharing_test::kCheap;
    for (const auto& e : still_env()) env.push_back(e);
    auto d = std::make_unique<Device>(dir_ / name, env);
    d->ok("sync|sync_person_join_device",
          {{"personIdHex", o_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", o_.phrase}});
    const std::string id =
        json::parse(file_text(dir_ / name / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
    o_.device->ok("sync|sync_approve_device", {{"deviceIdHex", id}});
    if (d->ok("sync|sync_person_claim_device")["approved"] != true) return nullptr;
    return d;
  }
  static std::string listed_vault(Device& d) {
    json listed = d.ok("sync|sync_person_list_vaults");
    for (const auto& v : listed)
      if (v.contains("vault_id") && v["vault_id"].is_string()) return v["vault_id"];
    return "";
  }
  // After `n` started again: a removed member's line that n's session
  // showed and no remaining device saved, gone with the session. Once no
  // session shows it, it may be gone with the member.
  void forget_unsaved(const Node& n) {
    for (NoteModel& nm : notes_)
      for (auto it = nm.shown_unsaved.begin(); it != nm.shown_unsaved.end();) {
        auto& [line, showing] = *it;
        bool saved = false;
        for (Node* p : present()) saved = saved || contains(p->device().read(nm.id), line);
        if (saved) {
          it = nm.shown_unsaved.erase(it);
          continue;
        }
        showing.erase(&n);
        if (showing.empty()) {
          nm.optional.insert(line);
          it = nm.shown_unsaved.erase(it);
        } else {
          ++it;
        }
      }
  }
  // The device's program started again over its folders, its vault open.
  void restart(Node& n) {
    n.person->device.reset();
    // The log of the program that ended is kept beside the next one's.
    std::error_code ec;
    fs::rename(dir_ / n.name / "err.log", dir_ / n.name / ("err." + std::to_string(step_) + ".log"), ec);
    std::vector<std::string> env = sharing_test::kCheap;
    for (const auto& e : still_env()) env.push_back(e);
    n.person->device = std::make_unique<Device>(dir_ / n.name, env);
    n.person->device->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    n.live.clear();
    if (!n.present) return;
    Device& d = n.device();
    if (n.member) {
      json r = d.call("sync|sync_person_unlock_member_vault_with_password",
                      {{"vaultIdHex", n.vault}, {"password", kMemberPassword}});
      EXPECT_TRUE(r.contains("ok")) << n.name << ": " << r.dump();
    } else {
      d.ok("vault-unlock|unlock", {{"vaultId", n.vault}, {"password", kPassword}});
    }
    // The member's password brings its identity back but not the key of
    // its profile, which holds its chats and memory: its user enters the
    // phrase as well.
    if (n.member || d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", n.person->phrase}});
    forget_unsaved(n);
  }
  std::vector<Node*> present() {
    std::vector<Node*> out;
    for (Node& n : nodes_)
      if (n.present) out.push_back(&n);
    return out;
  }
  Node& any_node() {
    auto p = present();
    return *p[pick(p.size())];
  }
  std::vector<Node*> owners() {
    std::vector<Node*> out;
    for (Node* n : present())
      if (!n->member) out.push_back(n);
    return out;
  }
  // Whose agent stores a device writes: the vault's for O's devices, its
  // person's profile's for a member's.
  static std::string scope_of(const Node& n) { return n.member ? n.who : "vault"; }

  // ---- notes ---------------------------------------------------------
  // The device's notes that are not deleted, id to text; the filler notes
  // are read once, at the end.
  std::map<std::string, std::string> live_notes(Node& n) {
    std::map<std::string, std::string> out;
    for (const auto& id : n.device().ids()) {
      if (fillers_.count(id)) continue;
      const std::string text = n.device().read(id);
      if (!deleted_text(text)) out[id] = text;
    }
    return out;
  }
  // The text the device shows for a note: its live session's when open.
  std::string text_on(Node& n, size_t note) {
    if (n.live.count(note)) {
      json r = n.device().call("live|live_session_read", {{"noteId", notes_[note].id}});
      return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : std::string();
    }
    return n.device().read(notes_[note].id);
  }
  // Indexes of the notes the device holds and has not deleted.
  std::vector<size_t> notes_on(Node& n) {
    const auto ids = n.device().ids();
    std::vector<size_t> out;
    for (size_t i = 0; i < notes_.size(); ++i)
      if (ids.count(notes_[i].id) && !deleted_text(text_on(n, i))) out.push_back(i);
    return out;
  }
  // The run's lines of a text, sorted: the same choice on every replay,
  // whatever order a merge put them in.
  static std::vector<std::string> tokens_in(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text))
      if (l.size() > 2 && l.front() == '<' && l.back() == '>') out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  }
  // One line added to or taken out of the note's text on the device. A
  // plain edit names the text it was made from, as the editor does: with
  // the sync loops running a pull may land between the read and the write,
  // and a write without that guard would take the pulled lines out again.
  // Refused so, the same edit is made on the text the note holds then.
  bool edit_note(Node& n, size_t note) {
    NoteModel& m = notes_[note];
    std::string before = text_on(n, note);
    if (before.empty()) return false;
    // The note was chosen as live here; the loop may have taken another
    // device's deletion of it since: nobody edits a note the editor no
    // longer shows.
    if (deleted_text(before)) {
      say(n.name + " edits note " + std::to_string(note) + ": deleted meanwhile");
      return false;
    }
    const auto held = tokens_in(before);
    std::string added, removed, after_line;
    if (!held.empty() && chance(30)) {
      removed = held[pick(held.size())];
    } else {
      added = token("line", n);
      // After one of the run's lines, or at the end.
      if (!held.empty() && chance(50)) after_line = held[pick(held.size())];
    }
    auto edited = [&](const std::string& text) {
      std::vector<std::string> lines = lines_of(text);
      if (!removed.empty()) {
        auto at = std::find(lines.begin(), lines.end(), removed);
        if (at != lines.end()) lines.erase(at);
      } else {
        auto at = after_line.empty() ? lines.end() : std::find(lines.begin(), lines.end(), after_line);
        lines.insert(at == lines.end() ? at : at + 1, added);
      }
      std::string out;
      for (const auto& l : lines) out += l + "\n";
      return out;
    };
    json r;
    int made_again = 0;
    std::string brought;  // the lines a pull brought meanwhile, for the report
    for (;;) {
      const std::string after = edited(before);
      if (n.live.count(note)) {
        r = n.device().call("live|live_session_patch_frontmatter", {{"noteId", m.id}, {"markdown", after}, {"base", before}});
        break;
      }
      r = n.device().call("notes|note_update", {{"noteId", m.id}, {"plaintext", after},
                                                  {"expectedBaseHashHex", sha256_hex(ByteView(
                                                      reinterpret_cast<const uint8_t*>(before.data()), before.size()))}});
      if (r.contains("ok") || !r.contains("error") || text_field(r["error"], "kind") != "BaseMismatch" ||
          made_again == 5)
        break;
      ++made_again;
      const auto seen = tokens_in(before);
      before = text_on(n, note);
      // A pull that brought another device's deletion leaves the note
      // deleted here: nobody edits a note the editor no longer shows.
      if (before.empty() || deleted_text(before)) {
        say(n.name + " edits note " + std::to_string(note) + (added.empty() ? " -" + removed : " +" + added) +
            ": deleted meanwhile");
        return false;
      }
      for (const auto& l : tokens_in(before))
        if (!std::binary_search(seen.begin(), seen.end(), l)) brought += " " + l;
    }
    const bool ok = r.contains("ok");
    say(n.name + (n.live.count(note) ? " live-edits" : " edits") + " note " + std::to_string(note) +
        (added.empty() ? " -" + removed : " +" + added) +
        (made_again ? " (made again on the text a pull left, " + std::to_string(made_again) + "x; it brought" +
                          (brought.empty() ? std::string(" no line") : brought) + ")"
                    : "") +
        (ok ? "" : " refused: " + r.dump()));
    if (!ok) return false;
    ++m.edits;
    if (!added.empty()) m.added.insert(added);
    if (!removed.empty()) m.removed.insert(removed);
    if (n.live.count(note)) settle_live(n, note, added, removed);
    return true;
  }
  // After a live edit, the other open sessions of the note until they show
  // it (for a while: a frame sent before a peer's stream took the room is
  // not kept, and the next cycle brings the change then).
  void settle_live(Node& from, size_t note, const std::string& added, const std::string& removed) {
    for (Node* p : present()) {
      if (p == &from || !p->live.count(note)) continue;
      auto shown = [&] {
        const std::string text = text_on(*p, note);
        return added.empty() ? !contains(text, removed) : contains(text, added);
      };
      bool seen = shown();
      for (int i = 0; i < 30 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = shown();
      }
      if (!seen) say("   " + p->name + "'s open session does not show it yet");
    }
  }
  void step_edit() {
    Node& n = any_node();
    auto held = notes_on(n);
    if (held.empty()) return step_create(n);
    edit_note(n, one_of(held));
  }
  // One note edited on two devices before either syncs.
  void step_edit_on_two() {
    auto p = present();
    if (p.size() < 2) return step_edit();
    Node& a = *p[pick(p.size())];
    Node* b = p[pick(p.size())];
    if (b == &a) b = p[(std::find(p.begin(), p.end(), &a) - p.begin() + 1) % p.size()];
    const auto on_a = notes_on(a), on_b = notes_on(*b);
    std::vector<size_t> both;
    std::set_intersection(on_a.begin(), on_a.end(), on_b.begin(), on_b.end(), std::back_inserter(both));
    if (both.empty()) return step_edit();
    const size_t note = one_of(both);
    edit_note(a, note);
    edit_note(*b, note);
  }
  void step_create(Node& n) {
    NoteModel m;
    m.title = "# Note " + std::to_string(notes_.size()) + " of the run";
    const std::string first = token("line", n);
    json r = n.device().call("notes|note_create", {{"plaintext", m.title + "\n\n" + first + "\n"}});
    say(n.name + " creates note " + std::to_string(notes_.size()) + " +" + first +
         (r.contains("ok") ? "" : " refused: " + r.dump()));
    if (!r.contains("ok")) return;
    m.id = ok_text(r);
    m.added.insert(first);
    notes_.push_back(std::move(m));
  }
  void step_delete() {
    Node& n = any_node();
    std::vector<size_t> held;
    for (size_t i : notes_on(n))
      if (!n.live.count(i)) held.push_back(i);
    if (held.empty()) return;
    // With the loops running, a cycle under way is let finish first.
    if (loops_) (void)n.device().settled_status();
    delete_note(n, one_of(held));
  }
  // The version of a note the device's sync state records, and the one the
  // server holds (0 for none).
  uint64_t recorded_version(Node& n, const std::string& id) {
    auto state = json::parse(file_text(n.device().vault(n.vault) / "sync-state.json"), nullptr, false);
    const std::string bare = synccycle_test::bare_hex(id);
    if (!state.is_object() || !state.contains("blobs") || !state["blobs"].contains(bare)) return 0;
    return state["blobs"][bare].value("version", uint64_t{0});
  }
  uint64_t served_version(const std::string& id) {
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + namespace_).value("blobs", json());
    const std::string bare = synccycle_test::bare_hex(id);
    return blobs.is_object() && blobs.contains(bare) ? blobs[bare].value("version", uint64_t{0}) : 0;
  }
  // Deletes note i on n as the window does, and records the deletion.
  // With the loops running, a cycle of the device's own may write the note
  // between the read and the deletion, from a copy the server held before
  // the deletion: a served version past the one on record then marks it.
  bool delete_note(Node& n, size_t i) {
    const uint64_t on_record = loops_ ? recorded_version(n, notes_[i].id) : 0;
    const auto lines = tokens_in(n.device().read(notes_[i].id));
    json r = n.device().call("notes|note_delete", {{"noteId", notes_[i].id}});
    const bool raced = loops_ && served_version(notes_[i].id) > on_record;
    json t = r.contains("ok") ? n.device().call("sync|sync_mark_tombstone", {{"noteIdHex", synccycle_test::bare_hex(notes_[i].id)}})
                              : json();
    say(n.name + " deletes note " + std::to_string(i) + (r.contains("ok") ? "" : " refused: " + r.dump()) +
         (t.is_null() || t.contains("ok") ? "" : " (tombstone refused: " + t.dump() + ")"));
    if (!r.contains("ok")) return false;
    NoteModel& m = notes_[i];
    Deletion d{n.name, std::set<std::string>(lines.begin(), lines.end()), !raced, m.edits, false, raced};
    if (raced) say("   " + n.name + "'s own cycle may have taken a change between the read and the deletion");
    // Lines only a removed member held may be gone: they neither make the
    // deletion whole nor keep it from being whole.
    for (const auto& l : m.added)
      if (!m.optional.count(l) && (d.held.count(l) != 1) != (m.removed.count(l) == 1)) d.whole = false;
    m.deletions.push_back(std::move(d));
    return true;
  }

  // A device quits holding changes it has not sent: a deletion, an edit
  // and a new note made just before, online while a verify hold keeps its
  // loop's debounced run back, or offline. It starts again online and only
  // its own loop sends them; meanwhile its status never says idle.
  void step_quit_unsent() {
    Node& n = any_node();
    const bool offline = chance(50);
    (void)n.device().settled_status();
    if (offline) n.device().ok("sync|sync_set_endpoint", {{"endpointUrl", "http://127.0.0.1:9"}});
    else n.device().ok("sync|sync_verify_hold_begin");
    std::vector<size_t> held;
    for (size_t i : notes_on(n))
      if (!n.live.count(i)) held.push_back(i);
    std::set<std::string> changed;
    std::optional<std::string> deleted;
    if (!held.empty()) {
      const size_t i = one_of(held);
      if (delete_note(n, i)) deleted = notes_[i].id;
      held.erase(std::find(held.begin(), held.end(), i));
    }
    if (!held.empty()) {
      const size_t i = one_of(held);
      if (edit_note(n, i)) changed.insert(notes_[i].id);
    }
    const size_t count = notes_.size();
    step_create(n);
    if (notes_.size() > count) changed.insert(notes_.back().id);
    restart(n);
    say(n.name + " quits with them unsent" + (offline ? " while offline" : " before its loop's debounced run") +
        " and starts again");
    // What of them still waits here: a changed note the server lacks (one
    // beside a conflict copy waits for its user instead), or a deletion
    // still queued while its note is gone.
    auto waiting = [&] {
      Device& d = n.device();
      std::set<std::string> conflicts;
      for (const auto& c : d.ok("sync|sync_pending_conflicts")) conflicts.insert(c.get<std::string>());
      std::string left;
      for (const auto& id : d.ok("sync|sync_unsynced_edits").value("note_ids", json::array()))
        if (changed.count(id.get<std::string>()) && !conflicts.count(synccycle_test::bare_hex(id.get<std::string>())))
          left += " " + id.get<std::string>();
      if (deleted && !conflicts.count(synccycle_test::bare_hex(*deleted)) &&
          !fs::exists(d.vault(n.vault) / "notes" / (*deleted + ".zuv")) &&
          contains(file_text(d.vault(n.vault) / "pending-tombstones"), synccycle_test::bare_hex(*deleted)))
        left += " the deletion of " + *deleted;
      return left;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string left = waiting(), states;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string state = text_field(n.device().ok("sync|sync_status"), "state");
      if (states.empty() || !states.ends_with(" " + state)) states += " " + state;
      left = waiting();
      EXPECT_FALSE(state == "idle" && !left.empty()) << n.name << " says idle while" << left << " waits";
      if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    say("   " + n.name + "'s loop " + (left.empty() ? "sent them" : "never sent" + left) + " (its status:" + states + ")");
    EXPECT_TRUE(left.empty()) << n.name << "'s own loop never sent" << left << "; its status:" << states;
  }

  // ---- live sessions -------------------------------------------------
  bool rooms_settle(Node& n) {
    json stats;
    for (int i = 0; i < 100; ++i) {
      stats = n.device().ok("sync|sync_awareness_stats");
      if (stats.value("rooms", size_t{0}) == n.live.size() && (n.live.empty() || stats.value("generation", 0) >= 1))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void step_live_open() {
    Node& n = any_node();
    std::vector<size_t> closed;
    for (size_t i : notes_on(n))
      if (!n.live.count(i)) closed.push_back(i);
    if (closed.empty()) return;
    const size_t i = one_of(closed);
    json r = n.device().call("live|live_session_open", {{"noteId", notes_[i].id}});
    say(n.name + " opens note " + std::to_string(i) + " live" + (r.contains("ok") ? "" : " refused: " + r.dump()));
    if (!r.contains("ok")) return;
    n.live.insert(i);
    rooms_settle(n);
  }
  void step_live_edit() {
    Node& n = any_node();
    std::vector<size_t> open;
    for (size_t i : n.live)
      if (!deleted_text(text_on(n, i))) open.push_back(i);
    if (open.empty()) return step_live_open();
    edit_note(n, one_of(open));
  }
  void close_live(Node& n, size_t i) {
    json r = n.device().call("live|live_session_close", {{"noteId", notes_[i].id}});
    say(n.name + " closes note " + std::to_string(i) + (r.contains("ok") ? "" : " refused: " + r.dump()));
    n.live.erase(i);
  }
  void step_live_close() {
    Node& n = any_node();
    if (n.live.empty()) return;
    std::vector<size_t> open(n.live.begin(), n.live.end());
    close_live(n, one_of(open));
  }

  // ---- stores --------------------------------------------------------
  void step_prefs() {
    auto o = owners();
    Node& n = *one_of(o);
    const std::string value = kDateFormats[pick(std::size(kDateFormats))];
    // Setting the value a device shows changes nothing there.
    const bool shown = date_format_of(n) == json(value).dump();
    json r = n.device().call("prefs|set_date_format", {{"value", value}});
    say(n.name + " sets the date format " + value + (shown ? " (shown already)" : "") +
        (r.contains("ok") ? "" : " refused: " + r.dump()));
    if (r.contains("ok") && !shown) date_format_ = value;
  }
  std::vector<size_t> entries_on(Node& n, const std::vector<EntryModel>& list, const std::set<std::string>& listed) {
    std::vector<size_t> out;
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].scope == scope_of(n) && listed.count(list[i].id)) out.push_back(i);
    return out;
  }
  void saved(EntryModel& e, Node& n, std::string text) {
    if (!e.deleter.empty() && e.deleter != n.name) e.edited_apart = true;
    e.texts.push_back(std::move(text));
  }
  // Allowed: the catalog merge takes the row with more edits, so a deletion
  // made from a copy that lacked a later edit saved elsewhere may lose to
  // that edit; the entry then comes back with its last text.
  void deleted(EntryModel& e, Node& n, const std::string& shown) {
    e.deleter = n.name;
    if (!contains(shown, e.texts.back())) e.edited_apart = true;
  }
  void step_theme() {
    Node& n = any_node();
    const auto listed = themes_of(n);
    std::set<std::string> names;
    for (const auto& [name, p] : listed) names.insert(name);
    auto held = entries_on(n, themes_, names);
    if (!held.empty() && chance(40)) {
      EntryModel& e = themes_[one_of(held)];
      json r = n.device().call("themes|themes_delete", {{"name", e.id}});
      say(n.name + " deletes theme " + e.id + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (r.contains("ok")) e.deleter = n.name;
      return;
    }
    EntryModel e{"Theme " + std::to_string(++tokens_) + " of " + n.name, "vault", {}, "", false};
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06x", unsigned(tokens_ * 2654435761u) & 0xffffffu);
    json r = n.device().call("themes|themes_import", {{"name", e.id}, {"paletteJson", palette(colour)}});
    say(n.name + " imports theme " + e.id + (r.contains("ok") ? "" : " refused: " + r.dump()));
    if (!r.contains("ok")) return;
    e.texts.push_back(colour);
    themes_.push_back(std::move(e));
  }
  void step_memory() {
    Node& n = any_node();
    const auto listed = memory_of(n);
    std::set<std::string> ids;
    for (const auto& [id, t] : listed) ids.insert(id);
    auto held = entries_on(n, memories_, ids);
    const uint64_t what = held.empty() ? 0 : pick(3);
    if (what == 0) {
      const std::string text = token("memory", n);
      json r = n.device().call("memory|memory_write", {{"text", text}});
      say(n.name + " remembers " + text + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (!ok_text(r).empty()) memories_.push_back(EntryModel{ok_text(r), scope_of(n), {text}, "", false, false});
      return;
    }
    EntryModel& e = memories_[one_of(held)];
    if (what == 1) {
      const std::string text = token("memory", n);
      size_t shown = kNone;
      for (size_t i = 0; i < e.texts.size(); ++i)
        if (contains(listed.at(e.id), e.texts[i])) shown = i;
      json r = n.device().call("memory|memory_write", {{"memoryIdHex", e.id}, {"text", text}});
      say(n.name + " rewrites memory " + e.texts.front() + " as " + text + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (r.contains("ok")) {
        saved(e, n, text);
        e.over.push_back(shown);
      }
    } else {
      json r = n.device().call("memory|memory_delete", {{"memoryIdHex", e.id}});
      say(n.name + " forgets memory " + e.texts.front() + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (r.contains("ok")) deleted(e, n, listed.at(e.id));
    }
  }
  static json turn(const std::string& text, uint64_t n) {
    return {{"id", "t" + std::to_string(n)}, {"role", "user"}, {"text", text}};
  }
  void step_chat() {
    Node& n = any_node();
    const auto listed = chats_of(n);
    std::set<std::string> ids;
    for (const auto& [id, t] : listed) ids.insert(id);
    auto held = entries_on(n, chats_, ids);
    const uint64_t what = held.empty() ? 0 : pick(3);
    if (what == 0) {
      const std::string text = token("chat", n);
      json payload = {{"turns", json::array({turn(text, tokens_)})}};
      json r = n.device().call("chats|chats_create", {{"firstTurnPayload", payload.dump()}});
      say(n.name + " starts chat " + text + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (!ok_text(r).empty()) chats_.push_back(EntryModel{ok_text(r), scope_of(n), {text}, "", false, false});
      return;
    }
    EntryModel& e = chats_[one_of(held)];
    if (what == 1) {
      json payload = json::parse(listed.at(e.id), nullptr, false);
      if (!payload.is_object() || !payload.contains("turns")) payload = {{"turns", json::array()}};
      const std::string text = token("chat", n);
      payload["turns"].push_back(turn(text, tokens_));
      json r = n.device().call("chats|chats_append_turn", {{"conversationIdHex", e.id}, {"turnsPayload", payload.dump()}});
      say(n.name + " adds to chat " + e.texts.front() + " " + text + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (r.contains("ok")) saved(e, n, text);
    } else {
      json r = n.device().call("chats|chats_delete", {{"conversationIdHex", e.id}});
      say(n.name + " deletes chat " + e.texts.front() + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (r.contains("ok")) deleted(e, n, listed.at(e.id));
    }
  }
  void step_attachment() {
    Node& n = any_node();
    std::set<std::string> listed;
    for (const auto& [id, row] : catalog_of(n)) listed.insert(id);
    auto held = entries_on(n, attachments_, listed);
    if (!held.empty() && chance(35)) {
      EntryModel& e = attachments_[one_of(held)];
      json r = n.device().call("attachments|attachment_delete", {{"id", e.id}});
      say(n.name + " deletes attachment " + e.texts.front() + (r.contains("ok") ? "" : " refused: " + r.dump()));
      if (r.contains("ok")) e.deleter = n.name;
      return;
    }
    const std::string text = token("attachment", n);
    // A picture's header and the run's words, then bytes no compressor shrinks.
    std::string bytes = "GIF89a" + text;
    for (int i = 0; i < 2000; ++i) bytes.push_back(static_cast<char>(rng_()));
    const fs::path file = dir_ / ("attachment-" + std::to_string(tokens_) + ".gif");
    synccycle_test::write_text(file, bytes);
    json r = n.device().call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
    const std::string id = r.contains("ok") && r["ok"].is_object() ? text_field(r["ok"], "id") : "";
    say(n.name + " imports attachment " + text + (id.empty() ? " refused: " + r.dump() : ""));
    if (!id.empty()) {
      attachments_.push_back(EntryModel{id, "vault", {text}, "", false, false});
      attachment_bytes_[id] = bytes;
    }
  }

  // The stores as a device shows them.
  std::map<std::string, std::string> themes_of(Node& n) {
    std::map<std::string, std::string> out;
    json r = n.device().call("themes|themes_list");
    if (!r.contains("ok")) out["refused"] = r.dump();
    if (r.contains("ok"))
      for (const auto& t : r["ok"]) out[text_field(t, "name")] = (t.is_object() && t.contains("palette") ? t["palette"].dump() : t.dump());
    return out;
  }
  std::map<std::string, std::string> memory_of(Node& n) {
    std::map<std::string, std::string> out;
    json r = n.device().call("memory|memory_list");
    if (!r.contains("ok")) out["refused"] = r.dump();
    if (r.contains("ok"))
      for (const auto& row : r["ok"]["rows"]) {
        const std::string id = text_field(row, "id");
        json text = n.device().call("memory|memory_read", {{"memoryIdHex", id}});
        out[id] = text.contains("ok") ? text["ok"].dump() : "unreadable " + text.dump();
      }
    return out;
  }
  std::map<std::string, std::string> chats_of(Node& n) {
    std::map<std::string, std::string> out;
    json r = n.device().call("chats|chats_list");
    if (!r.contains("ok")) out["refused"] = r.dump();
    if (r.contains("ok"))
      for (const auto& row : r["ok"]) {
        const std::string id = text_field(row, "id");
        json text = n.device().call("chats|chats_read", {{"conversationIdHex", id}});
        out[id] = text.contains("ok") && text["ok"].is_string() ? text["ok"].get<std::string>() : "unreadable " + text.dump();
      }
    return out;
  }
  std::map<std::string, std::string> catalog_of(Node& n) {
    std::map<std::string, std::string> out;
    json r = n.device().call("attachments|catalog_list");
    if (!r.contains("ok")) out["refused"] = r.dump();
    if (r.contains("ok"))
      for (const auto& e : r["ok"]) out[text_field(e, "id").empty() ? e.dump() : text_field(e, "id")] = e.dump();
    return out;
  }
  std::string date_format_of(Node& n) {
    json r = n.device().call("prefs|prefs_read");
    return r.contains("ok") && r["ok"].contains("date_format") ? r["ok"]["date_format"].dump() : "";
  }

  // ---- syncs and faults ----------------------------------------------
  std::string sync(Node& n) {
    json r = n.device().call("sync|sync_now");
    const std::string state = text_field(r.value("ok", json()), "state");
    if (state == "idle") n.behind = false;
    return state.empty() ? r.dump() : state;
  }
  void step_sync() {
    Node& n = any_node();
    say(n.name + " syncs: " + sync(n));
  }
  struct Fault {
    const char* what;
    json rule;  // null: the server's clock moves instead
  };
  std::vector<Fault> faults() const {
    return {
        {"a 500 on its push", {{"method", "POST"}, {"path", "/sync/push"}, {"status", 500}}},
        {"a 500 on its pull", {{"method", "GET"}, {"path", "/sync/pull"}, {"status", 500}}},
        {"a 500 on a blob request", {{"path", "/sync/blob*"}, {"status", 500}}},
        {"a 500 on an attachment transfer", {{"path", "/attachments/*"}, {"status", 500}}},
        {"its push answer dropped after the commit", {{"method", "POST"}, {"path", "/sync/push"}, {"drop", "after_commit"}}},
        {"its pull cut mid-body", {{"method", "GET"}, {"path", "/sync/pull"}, {"drop", "mid_body"}, {"drop_after", 60}}},
        {"a blob batch cut mid-body", {{"method", "POST"}, {"path", "/sync/blobs"}, {"drop", "mid_body"}, {"drop_after", 60}}},
        {"the server's clock past the tombstone horizon", nullptr},
    };
  }
  void step_fault() {
    Node& n = any_node();
    const auto list = faults();
    const Fault& f = list[pick(list.size())];
    if (f.rule.is_null()) {
      server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", kHorizonSeconds + 1}});
      // A store entry deleted by now loses its deletion on the server. A
      // device that changed it before the deletion, unseen by the deleting
      // device, keeps its change and sends it again as a new entry.
      for (auto* list : {&memories_, &chats_})
        for (auto& e : *list)
          if (!e.deleter.empty())
            for (size_t i = 1; i < e.texts.size(); ++i)
              if (!contains(e.texts[i], " by " + e.deleter + ">")) e.edited_apart = true;
      say("the server's clock moves past the tombstone horizon; " + n.name + " syncs: " + sync(n));
      return;
    }
    json rule = f.rule;
    rule["count"] = 1;
    server_->fault(rule);
    const std::string state = sync(n);
    json rules = server_->control(sync::HttpMethod::Get, "/faults");
    const bool hit = rules.is_object() && !rules["rules"].empty() && rules["rules"][0].value("hits", 0) > 0;
    server_->clear_faults();
    say(n.name + " syncs against " + f.what + (hit ? "" : " (not met)") + ": " + state);
  }
  // The device's program killed at a random moment: idle; in a cycle while
  // the server holds its answer to a pull, a blob fetch, a push (which it
  // committed) or an attachment transfer; at a moment drawn by time in a
  // cycle; or, once a removal re-keyed the vault, while a device that had
  // not taken the rotation yet takes it. Then it starts again. Held, the
  // program stands at the same point of its cycle on every replay; the
  // moments by time land where the machine's pace puts them.
  void step_kill() {
    std::vector<Node*> behind;
    for (Node* n : present())
      if (n->behind) behind.push_back(n);
    if (!behind.empty() && chance(50)) return kill_in_adoption(*one_of(behind));
    Node& n = any_node();
    struct Point {
      const char* what;
      const char* method;
      const char* path;
    };
    static const Point kPoints[] = {{"its pull", "GET", "/sync/pull"},
                                    {"a blob fetch", "*", "/sync/blob*"},
                                    {"its push, committed", "POST", "/sync/push"},
                                    {"an attachment transfer", "*", "/attachments/*"}};
    const uint64_t at = pick(std::size(kPoints) + 2);
    std::string when = "idle";
    // With the sync loops running, a held answer could be another device's;
    // the moment is drawn by time instead.
    if (at == std::size(kPoints) + 1 || (at > 0 && loops_)) {
      when = kill_after(n, "sync|sync_now", json::object(), pick(max_cut_ms()));
      restart(n);
      say(n.name + " is killed " + when + " and starts again");
      return;
    } else if (at > 0) {
      const Point& p = kPoints[at - 1];
      const uint64_t skip = pick(2);
      server_->fault({{"method", p.method}, {"path", p.path}, {"skip", skip}, {"count", 1}, {"delay_ms", 600000}});
      (void)n.device().events("", 0);
      n.device().post("sync|sync_now");
      bool held = false, ended = false;
      for (int i = 0; i < 6000 && !held && !ended; ++i) {
        json rules = server_->control(sync::HttpMethod::Get, "/faults");
        held = rules.is_object() && !rules["rules"].empty() && rules["rules"][0].value("hits", 0) > 0;
        if (!held) ended = n.device().answer_waiting(20);
      }
      EXPECT_TRUE(held || ended) << n.name << "'s cycle neither reached " << p.what << " nor ended";
      when = held ? "while the server holds its answer to " + std::string(p.what) +
                        (skip ? " (the second of its kind)" : "")
                  : "after a cycle that did not come to " + std::string(p.what).substr(0, std::string(p.what).find(',')) +
                        (skip ? " twice" : "");
    }
    const bool killed = n.device().kill9();
    server_->clear_faults();
    restart(n);
    say(n.name + " is killed " + when + (killed ? "" : " (no program found)") + " and starts again");
  }
  // The longest wait before a kill drawn by time: a cycle, a removal or an
  // adoption takes longer in a vault of many notes.
  uint64_t max_cut_ms() const { return fillers_.size() >= 500 ? 4000 : 1200; }
  // Posts `cmd` and kills the program `ms` later, or once it answered
  // when that came first; says when, for the step list. The program is not
  // started again.
  std::string kill_after(Node& n, const std::string& cmd, const json& args, uint64_t ms) {
    (void)n.device().events("", 0);
    n.device().post(cmd, args);
    const bool answered = n.device().answer_waiting(static_cast<int>(ms));
    const bool killed = n.device().kill9();
    return (answered ? "after " + cmd.substr(cmd.find('|') + 1) + " answered (within " + std::to_string(ms) + " ms)"
                     : std::to_string(ms) + " ms into " + cmd.substr(cmd.find('|') + 1)) +
           (killed ? "" : " (no program found)");
  }
  // A device that has not taken a removal's rotation syncs, and its
  // program is killed at a moment drawn by time: mostly once its vault.meta
  // changed, where the adoption re-keys the device's files.
  void kill_in_adoption(Node& n) {
    const fs::path meta = n.device().vault(n.vault) / "vault.meta";
    const std::string before = file_text(meta);
    (void)n.device().events("", 0);
    n.device().post("sync|sync_now");
    const bool after_meta = chance(70);
    // Once vault.meta changed, the re-key of the device's files follows at
    // once and takes a second or two in a vault of many notes.
    const uint64_t ms = pick(after_meta ? (fillers_.size() >= 500 ? 2000 : 300) : max_cut_ms());
    std::string when;
    bool answered = false;
    if (after_meta) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      bool changed = false;
      while (!changed && !answered && std::chrono::steady_clock::now() < deadline) {
        changed = file_text(meta) != before;
        if (!changed) answered = n.device().answer_waiting(5);
      }
      if (changed && !answered) answered = n.device().answer_waiting(static_cast<int>(ms));
      when = changed ? std::to_string(ms) + " ms after its vault.meta changed" : "in a cycle whose vault.meta did not change";
    } else {
      answered = n.device().answer_waiting(static_cast<int>(ms));
      when = std::to_string(ms) + " ms into the cycle";
    }
    if (answered) when = "after its cycle answered (" + when + ")";
    const bool killed = n.device().kill9();
    restart(n);
    say(n.name + " takes the rotation and is killed " + when + (killed ? "" : " (no program found)") +
        " and starts again");
  }

  // ---- membership (behind a switch) ----------------------------------
  // A further device joins: O's third device, or after a removal a second
  // device of a member that stays.
  void step_join() {
    Node* staying = nullptr;
    for (Node* n : present())
      if (n->person == &m_ || n->person == &l_) staying = n;
    if (removed_ && staying && !member_joined_ && (joined_ || chance(50))) return join_member_device(*staying);
    if (joined_) return step_sync();
    joined_ = true;
    r_ = same_person(o_);
    r_.device = join_person("o3");
    if (!r_.device) {
      say("o3 joins the person: refused");
      return;
    }
    const std::string v = listed_vault(*r_.device);
    json u = r_.device->call("vault-unlock|unlock", {{"vaultId", v}, {"password", kPassword}});
    r_.device->call("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    r_.device->call("prefs|set_ai_enabled", {{"enabled", true}});
    say("o3 joins the person and opens the vault" + (u.contains("ok") ? "" : " refused: " + u.dump()) + "; syncs: " +
         (u.contains("ok") ? r_.device->sync().dump() : ""));
    if (u.contains("ok")) {
      nodes_.push_back(node("o3", &r_, v, "o"));
      nodes_.back().after_removal = removed_;
    }
  }
  // L's second device joins L's person and the vault by a fresh invite of
  // O's, as a member adds a device.
  void join_member_device(Node& first) {
    member_joined_ = true;
    const std::string name = first.who + "2";
    Person& p = later_.emplace_back(same_person(*first.person));
    std::vector<std::string> env = sharing_test::kCheap;
    for (const auto& e : still_env()) env.push_back(e);
    p.device = std::make_unique<Device>(dir_ / name, env);
    Device& d = *p.device;
    d.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    d.ok("sync|sync_person_join_device",
         {{"personIdHex", p.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", p.phrase}});
    const std::string id = json::parse(file_text(person_auth_file(name)))["device_id_hex"];
    first.device().ok("sync|sync_approve_device", {{"deviceIdHex", id}});
    json claimed = d.call("sync|sync_person_claim_device");
    Node& o = *owners().front();
    json to = invite(o.device(), p.code);
    say(o.name + " invites " + name + ": " + (to.contains("ok") ? "ok" : to.dump()) + "; syncs: " + sync(o));
    // The invite is listed once O's device published it; with the sync
    // loops running that may be a cycle later.
    std::string invite_id;
    json invites;
    for (int round = 0; round < 5 && invite_id.empty(); ++round) {
      if (round > 0) say("   " + o.name + " syncs again for the invite: " + sync(o));
      invites = d.call("sync|sync_person_list_invites");
      if (invites.contains("ok"))
        for (const auto& i : invites["ok"])
          if (i.value("claimed", true) == false) invite_id = text_field(i, "invite_id_hex");
    }
    json joined = d.call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id},
                                                         {"vaultAccountHashHex", namespace_},
                                                         {"phrase", p.phrase},
                                                         {"password", kMemberPassword}});
    const bool ok = joined.contains("ok") && joined["ok"].is_object();
    say(name + " joins " + first.who + "'s person and the vault" +
        (claimed.contains("ok") && ok ? "" : ": " + claimed.dump() + " " + invites.dump() + " " + joined.dump()) +
        (ok ? "; syncs: " + d.sync().dump() : ""));
    EXPECT_TRUE(ok) << name << " could not join the vault: " << joined.dump();
    if (!ok) return;
    d.call("prefs|set_ai_enabled", {{"enabled", true}});
    nodes_.push_back(node(name, &p, text_field(joined["ok"], "vault_id"), first.who));
    nodes_.back().after_removal = true;
  }
  // An owner's device removes a member (either, while one remains); now and
  // then its program is killed at a moment drawn by time in the removal and
  // started again, and the removal is made again.
  void step_remove_member() {
    std::vector<std::string> whose;
    for (Node* n : present())
      if (n->member && std::find(whose.begin(), whose.end(), n->who) == whose.end()) whose.push_back(n->who);
    if (whose.empty()) return step_sync();
    const std::string who = one_of(whose);
    auto o = owners();
    Node& by = *one_of(o);
    const json args = {{"memberFingerprintHex", fingerprints_[who]}};
    json r;
    if (chance(35)) {
      const std::string when = kill_after(by, "sync|sync_remove_member", args, pick(max_cut_ms()));
      restart(by);
      // The next cycle delivers a committed rotation or drops the rest;
      // then the removal is made again, which answers ok whether the cut
      // one took or not.
      const std::string state = sync(by);
      r = by.device().call("sync|sync_remove_member", args);
      say(by.name + " removes " + who + " and is killed " + when + "; starts again, syncs: " + state + "; removes " +
          who + " again: " + (r.contains("ok") ? "ok" : r.dump()));
      EXPECT_TRUE(r.contains("ok")) << "a removal cut by a kill neither took nor could be made again: " << r.dump();
    } else {
      r = by.device().call("sync|sync_remove_member", args);
      say(by.name + " removes " + who + (r.contains("ok") ? "" : " refused: " + r.dump()));
      // A refused removal may already have ended the member's writes on the
      // server: as a person would, the owner syncs and removes again.
      if (!r.contains("ok")) {
        const std::string state = sync(by);
        r = by.device().call("sync|sync_remove_member", args);
        say("   " + by.name + " syncs: " + state + "; removes " + who + " again" +
            (r.contains("ok") ? "" : " refused: " + r.dump()));
      }
    }
    if (!r.contains("ok")) return;
    took_removal(who, by);
  }
  // The model after the removal of `who` by `by`.
  void took_removal(const std::string& who, Node& by) {
    removed_ = true;
    std::vector<Node*> gone;
    for (Node* n : present())
      if (n->who == who) gone.push_back(n);
    for (Node* m : gone) m->present = false;
    for (Node* n : present()) n->behind = n != &by;
    for (auto& a : attachments_) a.before_removal = true;
    // What the removed devices hold, and what the remaining ones hold: the
    // text each shows (a live session's included) and its conflict copies.
    std::set<std::string> elsewhere, lines_elsewhere;
    // Per note, the lines a remaining device saved, and for each line only
    // shown by a session the devices showing it.
    std::vector<std::set<std::string>> saved(notes_.size());
    std::vector<std::map<std::string, std::set<const Node*>>> unsaved(notes_.size());
    for (Node* n : present()) {
      elsewhere.merge(n->device().ids());
      for (size_t i = 0; i < notes_.size(); ++i) {
        const auto shown = tokens_in(text_on(*n, i));
        const auto in_file = n->live.count(i) ? tokens_in(n->device().read(notes_[i].id)) : shown;
        for (const auto& l : shown) {
          lines_elsewhere.insert(l);
          if (!std::binary_search(in_file.begin(), in_file.end(), l)) unsaved[i][l].insert(n);
        }
        saved[i].insert(in_file.begin(), in_file.end());
      }
    }
    std::set<std::string> on_member;
    for (Node* m : gone) {
      on_member.merge(m->device().ids());
      for (size_t i = 0; i < notes_.size(); ++i) {
        const std::string text = m->device().read(notes_[i].id);
        if (!text.empty() && !deleted_text(text)) m->held_at_removal[notes_[i].id] = tokens_in(text);
      }
    }
    const std::set<std::string> on_remover = by.device().ids();
    // The devices of every person removed so far: a line a member removed
    // earlier sent live only to this member's session goes with this one.
    std::vector<Node*> out_of_vault;
    for (Node& n : nodes_)
      if (!n.present) out_of_vault.push_back(&n);
    for (size_t i = 0; i < notes_.size(); ++i) {
      NoteModel& nm = notes_[i];
      // Only lines of the removed members' that no remaining device held may
      // be gone with them: they sent them nowhere that the removal took from.
      // One only a session showed goes too if each device showing it ends
      // before its session wrote it (see `forget_unsaved`).
      for (const auto& l : nm.added)
        for (Node* m : out_of_vault) {
          if (!contains(l, " by " + m->name + ">")) continue;
          if (!lines_elsewhere.count(l)) nm.optional.insert(l);
          else if (!saved[i].count(l)) nm.shown_unsaved[l].merge(unsaved[i][l]);
        }
      // So may a note only the member held.
      if (on_member.count(nm.id) && !elsewhere.count(nm.id)) nm.may_go = true;
      // A deletion the member made that did not reach the device that
      // removed it (which took the server's changes first) went with it.
      for (auto& d : nm.deletions)
        for (Node* m : gone)
          if (d.by == m->name && on_remover.count(nm.id) && !deleted_text(by.device().read(nm.id))) d.lapsed = true;
    }
    // So may a theme or an attachment the member made and sent nowhere.
    std::set<std::string> themes_elsewhere, catalog_elsewhere;
    for (Node* n : present()) {
      for (const auto& [id, palette] : themes_of(*n)) themes_elsewhere.insert(id);
      for (const auto& [id, row] : catalog_of(*n)) catalog_elsewhere.insert(id);
    }
    for (Node* m : gone) {
      for (auto& t : themes_)
        if (t.id.ends_with(" of " + m->name) && !themes_elsewhere.count(t.id)) t.may_go = true;
      for (auto& a : attachments_)
        if (contains(a.texts.front(), " by " + m->name + ">") && !catalog_elsewhere.count(a.id)) a.may_go = true;
    }
  }

  std::string probe_of(Node& n, const std::string& what) {
    if (what == "prefs") return date_format_of(n);
    // "note:N": note N's text here, the server's version of it, this
    // device's record of it and the conflict copies waiting.
    if (what.starts_with("note:")) {
      const size_t i = std::stoul(what.substr(5));
      if (i >= notes_.size()) return "-";
      const std::string hex = synccycle_test::bare_hex(notes_[i].id);
      json account = server_->control(sync::HttpMethod::Get, "/account/" + namespace_);
      auto state = json::parse(file_text(n.device().vault(n.vault) / "sync-state.json"), nullptr, false);
      std::string out = json(text_on(n, i)).dump() + (n.live.count(i) ? " (live)" : "");
      if (account.is_object() && account.contains("blobs") && account["blobs"].contains(hex))
        out += " server v" + account["blobs"][hex].value("version", json()).dump() + " nonce " +
               account["blobs"][hex].value("nonce_hex", std::string()).substr(0, 8);
      out += " rec " + (state.is_object() && state.contains("blobs") && state["blobs"].contains(hex) ? state["blobs"][hex].dump() : "none");
      return out + " conflicts " + n.device().ok("sync|sync_pending_conflicts").dump();
    }
    if (what == "notes") {
      std::string out;
      for (size_t i = 0; i < notes_.size(); ++i) out += std::to_string(i) + "=" + json(text_on(n, i)).dump() + " ";
      return out + "conflicts " + n.device().ok("sync|sync_pending_conflicts").dump();
    }
    // The sync state's cursor and its entries of the server's blobs whose
    // records begin with `what` (a magic such as "ZUP5").
    json account = server_->control(sync::HttpMethod::Get, "/account/" + namespace_);
    auto state = json::parse(file_text(n.device().vault(n.vault) / "sync-state.json"), nullptr, false);
    std::string out = "cursor " + (state.is_object() ? state.value("cursor", json()).dump() : "?") + " server seq " +
                      account.value("seq", json()).dump();
    if (account.is_object() && account.contains("blobs"))
      for (const auto& [id, b] : account["blobs"].items()) {
        const fs::path file = dir_ / "server-data" / "blobs" /
                              (namespace_ + "-" + id + "-" + std::to_string(b.value("version", uint64_t{0})));
        auto bytes = base64_decode_strict(file_text(file));
        if (!bytes || bytes->size() < what.size() || std::string(bytes->begin(), bytes->begin() + what.size()) != what)
          continue;
        out += " | " + id.substr(0, 8) + " server v" + b.value("version", json()).dump() + " local " +
               (state.is_object() && state.contains("blobs") && state["blobs"].contains(id) ? state["blobs"][id].dump() : "none");
      }
    return out;
  }
  // ---- the run -------------------------------------------------------
  void run_steps() {
    struct Kind {
      unsigned weight;
      std::function<void()> run;
    };
    std::vector<Kind> kinds = {
        {24, [&] { step_edit(); }},
        {6, [&] { step_edit_on_two(); }},
        {8, [&] { step_create(any_node()); }},
        {3, [&] { step_delete(); }},
        {3, [&] { step_prefs(); }},
        {3, [&] { step_theme(); }},
        {4, [&] { step_memory(); }},
        {4, [&] { step_chat(); }},
        {3, [&] { step_attachment(); }},
        {22, [&] { step_sync(); }},
        {4, [&] { step_live_open(); }},
        {5, [&] { step_live_edit(); }},
        {3, [&] { step_live_close(); }},
        {7, [&] { step_fault(); }},
        {4, [&] { step_kill(); }},
    };
    if (membership_) {
      kinds.push_back({1, [&] { step_join(); }});
      kinds.push_back({1, [&] { step_remove_member(); }});
    }
    // Only a device's own loop can send what it held at a quit.
    if (loops_) kinds.push_back({3, [&] { step_quit_unsent(); }});
    unsigned total = 0;
    for (const auto& k : kinds) total += k.weight;
    for (step_ = 1; step_ <= steps_ && !HasFatalFailure(); ++step_) {
      uint64_t roll = pick(total);
      for (const auto& k : kinds) {
        if (roll < k.weight) {
          try {
            k.run();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "step " << step_ << " (kind " << (&k - kinds.data()) << ") threw " << e.what();
            say("threw " + std::string(e.what()));
          }
          if (const char* probe = std::getenv("ZUVO_FAULT_RUN_PROBE"))
            for (Node* n : present()) say("   probe " + n->name + ": " + probe_of(*n, probe));
          break;
        }
        roll -= k.weight;
      }
    }
  }

  // Everything a device shows that the others must show alike: notes,
  // and the stores its vault shares with them.
  struct Snapshot {
    std::map<std::string, std::string> notes, themes, memory, chats, catalog;
    std::string date_format;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(Node& n) {
    Snapshot s;
    s.notes = live_notes(n);
    s.themes = themes_of(n);
    s.catalog = catalog_of(n);
    s.memory = memory_of(n);
    s.chats = chats_of(n);
    s.date_format = date_format_of(n);
    return s;
  }
  // Every device's conflict copies taken (their texts kept for the checks)
  // and resolved as their user would, keeping the device's own text.
  bool take_conflicts(Node& n) {
    json pending = n.device().ok("sync|sync_pending_conflicts");
    if (!pending.is_array() || pending.empty()) return false;
    for (const auto& id : pending) {
      json text = n.device().call("sync|sync_take_conflict", {{"originalIdHex", id}});
      if (text.contains("ok") && text["ok"].is_string()) conflict_texts_[id.get<std::string>()].push_back(text["ok"]);
      n.device().call("sync|sync_resolve_conflict", {{"originalIdHex", id}});
      std::string which = id.get<std::string>(), held;
      for (size_t i = 0; i < notes_.size(); ++i)
        if (synccycle_test::bare_hex(notes_[i].id) == which) which = "note " + std::to_string(i);
      const std::string copy = text_field(text, "ok");
      for (const auto& l : tokens_in(copy)) held += " " + l;
      say("end: " + n.name + " takes and resolves the conflict copy of " + which +
          (text.contains("ok") ? std::string(deleted_text(copy) ? " (deleted)" : "") + held : " refused: " + text.dump()));
    }
    return true;
  }
  // The server's change counter of the vault.
  json server_seq() { return server_->control(sync::HttpMethod::Get, "/account/" + namespace_).value("seq", json()); }
  // Rounds of cycles on every device until one changes nothing anywhere: no
  // device's text or stores, and nothing on the server (a round whose last
  // cycle pushed leaves the others to take it in the next).
  void sync_until_quiet() {
    std::map<std::string, Snapshot> before;
    for (int round = 0; round < 12; ++round) {
      wait_until_quiet();
      const json seq = server_seq();
      bool moved = false;
      for (Node* n : present()) {
        const std::string state = sync(*n);
        if (state != "idle") say("end: " + n->name + " syncs: " + state);
        moved = take_conflicts(*n) || moved;
      }
      moved = moved || server_seq() != seq;
      std::map<std::string, Snapshot> now;
      for (Node* n : present()) now[n->name] = snapshot(*n);
      if (!moved && now == before) return;
      before = std::move(now);
    }
    ADD_FAILURE() << "the devices never came to rest";
  }

  // With the sync loops running, until no device's own cycle runs.
  void wait_until_quiet() {
    if (!loops_) return;
    for (Node& n : nodes_) (void)n.device().settled_status();
  }

  void check_end() {
    server_->clear_faults();
    for (Node* n : present())
      for (size_t i : std::set<size_t>(n->live))
        close_live(*n, i);
    sync_until_quiet();
    auto nodes = present();
    std::map<std::string, Snapshot> shot;
    for (Node* n : nodes) shot[n->name] = snapshot(*n);
    const Snapshot& first = shot[nodes[0]->name];

    // Every device holds the same notes, and O's devices the same stores;
    // the member shares the vault's themes and attachments.
    for (Node* n : nodes) {
      const Snapshot& s = shot[n->name];
      EXPECT_EQ(s.notes, first.notes) << n->name << " and " << nodes[0]->name << " hold other notes";
      EXPECT_EQ(s.themes, first.themes) << n->name;
      EXPECT_EQ(s.catalog, first.catalog) << n->name;
      if (n->member) continue;
      EXPECT_EQ(s.memory, first.memory) << n->name;
      EXPECT_EQ(s.chats, first.chats) << n->name;
      EXPECT_EQ(s.date_format, first.date_format) << n->name;
    }

    // Every note as each device holds it, for a failure's report.
    for (size_t i = 0; i < notes_.size(); ++i)
      for (Node* n : nodes)
        end_texts_.push_back("note " + std::to_string(i) + " (" + notes_[i].id + ") on " + n->name + ": " +
                             json(n->device().read(notes_[i].id)).dump() + "\n");
    for (const auto& [id, copies] : conflict_texts_)
      for (const auto& c : copies) end_texts_.push_back("conflict copy of " + id + ": " + json(c).dump() + "\n");
    // What each device moved to its quarantine (a note on record that a
    // listing after an expired cursor no longer held): its user can restore it.
    std::map<std::string, std::vector<std::string>> quarantined;
    for (Node* n : nodes) {
      json rows = n->device().ok("sync|sync_list_quarantine");
      if (!rows.is_array()) continue;
      for (const auto& row : rows) {
        const std::string text = ok_text(n->device().call("sync|sync_read_quarantine", {{"fileName", row.value("file_name", "")}}));
        quarantined[synccycle_test::bare_hex(row.value("note_id_hex", ""))].push_back(text);
        end_texts_.push_back("quarantined on " + n->name + ": " + json(text).dump() + "\n");
      }
    }

    // No saved edit is missing.
    for (size_t i = 0; i < notes_.size(); ++i) {
      const NoteModel& m = notes_[i];
      const auto it = first.notes.find(m.id);
      const bool alive = it != first.notes.end();
      if (!alive && m.deletions.empty() && !m.may_go) ADD_FAILURE() << "note " << i << " is gone, and no device deleted it";
      const auto& copies = conflict_texts_[synccycle_test::bare_hex(m.id)];
      for (const auto& line : m.added) {
        if (m.removed.count(line) || m.optional.count(line)) continue;
        if (alive && contains(it->second, line)) continue;
        // Allowed: a line the deleting device held went with the note, also
        // when another device kept the note against the deletion (the person
        // deleted it with that line in view).
        bool kept = false;
        for (const auto& c : copies) kept = kept || contains(c, line);
        for (const auto& q : quarantined[synccycle_test::bare_hex(m.id)]) kept = kept || contains(q, line);
        for (const auto& d : m.deletions) kept = kept || d.held.count(line);
        // Allowed: a line that reached the deleting device by its own loop
        // just before the deletion went with the note; the deleted copy the
        // devices end with shows what the deletion held.
        bool raced = false;
        for (const auto& d : m.deletions) raced = raced || d.raced;
        if (raced && !alive)
          for (Node* n : nodes) kept = kept || (deleted_text(n->device().read(m.id)) && contains(n->device().read(m.id), line));
        EXPECT_TRUE(kept) << "note " << i << " lost " << line << (alive ? ": " + it->second : " (deleted)");
      }
      // A deletion holds: made by a device that held the note as saved, with
      // no edit saved after it, the note is live nowhere at the end.
      // Allowed: an edit the deleting device had not seen (made elsewhere
      // before the deletion and not taken, or saved after it) keeps the
      // note, as the merge keeps an edit against a deletion that did not
      // see it; a deletion a removed member made that had not reached the
      // device removing it went with the member.
      for (const auto& d : m.deletions) {
        if (!d.whole || d.lapsed || d.edits != m.edits) continue;
        for (Node* n : nodes) {
          EXPECT_FALSE(shot[n->name].notes.count(m.id))
              << "note " << i << ", deleted by " << d.by << " while it held every line saved in it, is live on "
              << n->name << ": " << shot[n->name].notes[m.id];
        }
      }
    }
    // Every filler note is on every device as written.
    for (Node* n : nodes) {
      size_t missing = 0;
      std::string first_missing;
      for (const auto& [id, text] : fillers_)
        if (n->device().read(id) != text && missing++ == 0) first_missing = id + ": " + json(n->device().read(id)).dump();
      EXPECT_EQ(missing, 0u) << n->name << " lacks or changed " << missing << " filler notes, e.g. " << first_missing;
    }
    check_removed_devices();
    const Snapshot* owner = nullptr;
    for (Node* n : nodes)
      if (!n->member) owner = &shot[n->name];
    if (owner && !date_format_.empty()) {
      EXPECT_EQ(owner->date_format, json(date_format_).dump()) << "the last date format saved";
    }
    for (const auto& t : themes_)
      if (!t.may_go) {
        EXPECT_EQ(first.themes.count(t.id), t.deleter.empty() ? 1u : 0u) << t.id;
      }
    for (const auto& a : attachments_) {
      if (a.may_go) continue;
      EXPECT_EQ(first.catalog.count(a.id), a.deleter.empty() ? 1u : 0u) << a.texts.front();
      if (a.deleter.empty())
        for (Node* n : nodes) {
          // Allowed: an attachment uploaded before a removal may not open on
          // a device that joined after it: the server keeps its bytes sealed
          // under the retired key, which that device never held.
          if (a.before_removal && n->after_removal) continue;
          const fs::path out = dir_ / ("export-" + n->name + "-" + a.id);
          json r = n->device().call("attachments|attachment_export",
                                    {{"id", a.id}, {"destination", out.string()}, {"overwrite", true}});
          EXPECT_EQ(file_text(out), attachment_bytes_[a.id]) << n->name << ": attachment " << a.texts.front() << " " << r.dump();
        }
    }
    auto check_entries = [&](const std::vector<EntryModel>& list, const char* what, auto shown_in) {
      for (const auto& e : list) {
        const Node* holder = nullptr;
        for (Node* n : nodes)
          if (scope_of(*n) == e.scope) holder = n;
        if (!holder) continue;
        const std::map<std::string, std::string>& shown = shown_in(shot[holder->name]);
        const auto it = shown.find(e.id);
        // The last text saved for it (allowed_ends), where it is shown or
        // in a conflict copy (another entry of the same store holding it).
        auto last_kept = [&] {
          for (const std::string& end : allowed_ends(e)) {
            if (it != shown.end() && contains(it->second, end)) return true;
            for (const auto& [id, text] : shown)
              if (id != e.id && contains(text, end)) return true;
          }
          return false;
        };
        if (!e.deleter.empty()) {
          // Allowed: an entry edited elsewhere after its deletion, or
          // changed apart from it before the server reclaimed the deletion,
          // may come back; shown, it holds its last text.
          if (!e.edited_apart) {
            EXPECT_TRUE(it == shown.end()) << what << " " << e.texts.front() << " was deleted";
          } else if (it != shown.end()) {
            EXPECT_TRUE(last_kept()) << what << " " << e.texts.front() << " came back without its last text "
                                     << e.texts.back() << ": " << it->second;
          }
          continue;
        }
        if (it == shown.end()) {
          ADD_FAILURE() << what << " " << e.texts.front() << " is gone";
          continue;
        }
        EXPECT_TRUE(last_kept()) << what << " " << e.texts.front() << " does not end with its last text "
                                 << e.texts.back() << ": " << it->second;
      }
    };
    check_entries(memories_, "memory", [](const Snapshot& s) -> const std::map<std::string, std::string>& { return s.memory; });
    check_entries(chats_, "chat", [](const Snapshot& s) -> const std::map<std::string, std::string>& { return s.chats; });
    // Every turn added to a chat that stayed is in it.
    for (const auto& c : chats_) {
      if (!c.deleter.empty()) continue;
      for (Node* n : nodes) {
        if (scope_of(*n) != c.scope) continue;
        const auto& shown = shot[n->name].chats;
        if (!shown.count(c.id)) continue;
        for (const auto& t : c.texts) EXPECT_TRUE(contains(shown.at(c.id), t)) << n->name << ": chat lost " << t;
      }
    }

    // Nothing is stuck: the next cycle of each device refuses nothing,
    // pushes nothing and lists from where the last one ended.
    server_->clear_log();
    for (Node* n : nodes) EXPECT_EQ(sync(*n), "idle") << n->name;
    server_->settle_log();
    json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    for (const auto& r : log["requests"]) {
      const std::string path = text_field(r, "path");
      if (path == "/sync/poke" || path == "/sync/awareness") continue;
      EXPECT_LT(r.value("status", 0), 400) << r.dump();
      EXPECT_NE(path, "/sync/push") << "a quiet cycle pushed: " << r.dump();
      if (path == "/sync/pull") {
        const std::string target = text_field(r, "target");
        EXPECT_FALSE(contains(target, "cursor=0&") || target.ends_with("cursor=0")) << "a quiet cycle listed from the start: " << target;
        EXPECT_FALSE(contains(target, "reconcile")) << target;
      }
    }
    for (Node* n : nodes) EXPECT_EQ(n->device().ok("sync|sync_pending_conflicts"), json::array()) << n->name;

    // The server holds none of the texts.
    std::vector<std::string> secrets;
    for (const auto& m : notes_) {
      secrets.push_back(m.title);
      for (const auto& l : m.added) secrets.push_back(l);
    }
    for (const auto* list : {&memories_, &chats_, &attachments_, &themes_})
      for (const auto& e : *list)
        for (const auto& t : e.texts) secrets.push_back(t);
    for (const auto& t : themes_) secrets.push_back(t.id);
    for (auto it = fillers_.begin(); it != fillers_.end() && secrets.size() < 400; ++it) secrets.push_back(it->second);
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
      if (!entry.is_regular_file()) continue;
      std::string text = file_text(entry.path());
      if (auto decoded = base64_decode_strict(text)) text += std::string(decoded->begin(), decoded->end());
      for (const auto& s : secrets) EXPECT_FALSE(contains(text, s)) << s << " in " << entry.path();
    }
  }

  // A removed member's devices keep what they held, and their cycles say
  // they are out.
  void check_removed_devices() {
    for (Node& n : nodes_) {
      if (n.present || !n.person || !n.person->device) continue;
      wait_until_quiet();
      json first = n.device().call("sync|sync_now");
      json again = n.device().call("sync|sync_now");
      EXPECT_EQ(text_field(again.value("ok", json()), "state"), "error") << n.name << " (removed): " << again.dump();
      EXPECT_EQ(text_field(again.value("ok", json()), "detail"), "device_revoked")
          << n.name << " (removed) does not say it is out: " << first.dump() << " then " << again.dump();
      EXPECT_TRUE(fs::exists(n.device().vault(n.vault) / "vault.member-removed")) << n.name;
      for (const auto& [id, lines] : n.held_at_removal) {
        const std::string text = n.device().read(id);
        for (const auto& l : lines)
          EXPECT_TRUE(contains(text, l)) << n.name << " (removed) lost " << l << " of a note it held: " << json(text).dump();
      }
    }
  }

  void run(uint64_t seed, uint64_t steps, bool membership) {
    seed_ = seed;
    steps_ = steps;
    rng_.seed(seed);
    membership_ = membership;
    // The run's shape, drawn apart from its steps: with membership, part of
    // the runs let the devices' own sync loops run beside the steps, and
    // part seed a vault of many notes first.
    std::mt19937_64 shape(seed ^ 0x5eedf00dull);
    const uint64_t loops_roll = shape() % 100, notes_roll = shape() % 100;
    loops_ = env_number("ZUVO_FAULT_RUN_LOOPS", membership && loops_roll < 30 ? 1 : 0) != 0;
    fillers_wanted_ = env_number("ZUVO_FAULT_RUN_NOTES", membership && notes_roll < 25 ? 1000 : 0);
    std::cerr << "fault run: seed " << seed << ", " << steps << " steps" << (loops_ ? ", sync loops running" : "")
              << (fillers_wanted_ ? ", " + std::to_string(fillers_wanted_) + " notes seeded" : "") << "\n";
    SCOPED_TRACE("fault run seed " + std::to_string(seed) + ", " + std::to_string(steps) + " steps");
    set_up_run();
    ASSERT_FALSE(HasFatalFailure());
    run_steps();
    ASSERT_FALSE(HasFatalFailure());
    check_end();
  }

  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::mt19937_64 rng_;
  uint64_t seed_ = 0, steps_ = 0, step_ = 0, tokens_ = 0;
  bool membership_ = false, joined_ = false, removed_ = false, member_joined_ = false, loops_ = false;
  uint64_t fillers_wanted_ = 0;
  std::string namespace_, date_format_;
  Person l_;                 // member L
  std::deque<Person> later_;  // a member's device added during the run
  std::map<std::string, std::string> fingerprints_;  // a member person's fingerprint
  std::map<std::string, std::string> fillers_;  // the filler notes, id to text
  std::vector<Node> nodes_;
  std::vector<NoteModel> notes_;
  std::vector<EntryModel> themes_, memories_, chats_, attachments_;
  std::map<std::string, std::string> attachment_bytes_;
  std::map<std::string, std::vector<std::string>> conflict_texts_;
  std::vector<std::string> log_, end_texts_;
};

// The run of the day: the seed in ZUVO_FAULT_RUN_SEED, a fresh one with
// ZUVO_FAULT_RUN_SEED=random, else the same seed on every build.
TEST_F(FaultRun, RandomStepsAndFaultsLeaveEveryDeviceWithEverySavedEdit) {
  const char* given = std::getenv("ZUVO_FAULT_RUN_SEED");
  uint64_t seed = env_number("ZUVO_FAULT_RUN_SEED", 20260122);
  if (given && std::string_view(given) == "random") {
    std::random_device device;
    seed = (uint64_t(device()) << 32 | device()) % 1000000000000ull;
  }
  run(seed, env_number("ZUVO_FAULT_RUN_STEPS", 40), env_number("ZUVO_FAULT_RUN_MEMBERSHIP", 1) != 0);
}

// Seeds that once found a fault, with the length of their run. A case that
// needs a mend made on another branch names it in `awaits` and runs only
// with ZUVO_FAULT_RUN_ALL_SEEDS=1 until that mend is here; one that found a
// fault only under the sanitizers' timing names it in `awaits_sanitized`
// and runs in the plain build meanwhile.
struct FixedSeed {
  uint64_t seed, steps;
  const char* found;
  const char* awaits;
  bool membership = false;  // with a device joining and the member's removal among the steps
  const char* awaits_sanitized = nullptr;
};

const FixedSeed kFixedSeeds[] = {
    {702, 40, "two devices took one line out of a note apart; the merge took letters of the next line with it", nullptr},
    {707, 40, "a line added beside one another device took out lost its first letters in the merge", nullptr},
    {317, 40, "after a push whose answer was lost, the chats catalog went out against its old version every cycle",
     nullptr},
    {324, 40, "after a push whose answer was lost, the themes went out against their old version every cycle",
     nullptr},
    {325, 40, "a note deleted on one device and kept against the deletion on another never came back to the first",
     nullptr},
    {851, 40, "lines written live into a note that another device deleted meanwhile were lost, conflict copy and all",
     nullptr},
    {610, 70, "a note kept against a deletion that the server reclaimed meanwhile was pushed stale on every cycle",
     nullptr},
    {479008249658, 400, "a chat kept against a deletion that the server reclaimed meanwhile was pushed stale on every cycle",
     nullptr},
    {710945590713, 400, "a memory deletion of an entry whose deletion the server had reclaimed was pushed stale on every cycle",
     nullptr},
    // Once also (its sync loops run and 1,000 notes are seeded): a note lost
    // on every device though no device deleted it, after the removals a
    // quiet cycle that paid a 410 and listed from the start, and an
    // attachment one owner device uploaded while another rotated the keys
    // that did not open on the other for good, and a note an owner device
    // deleted well after the removals, holding every line saved in it, live
    // again on every device. With the deletion mends in, that last one
    // still came at the sanitizers' pace (note 22, deleted by o1): o1 never
    // took the removal's rotation (its adoption answered Internal every
    // cycle after a served attachment blob did not open under the retired
    // key), so its deletion never went out. In a plain build now, o1 stays
    // out of step from the removal on too: every cycle of it fails, pays a
    // 410 and lists from the start, a served note does not open under its
    // keys, its conflict copies do not open, and a note it deleted holding
    // every line stays live on the others. The re-key of its take stopped
    // at an attachment blob no key it held opened (one imported while an
    // earlier re-key ran is one: it stayed under that re-key's retired key);
    // such a blob is now re-keyed with the rest, or left as it is. Once
    // since, before the run's edits named the text they were made from:
    // note 17 lost <line 162 by o1>, which o1 added and synced long after
    // the removals, while o2, its loop running, took another line of o1's
    // out of that note (its edit made on a text a pull changed meanwhile).
    {543978932971, 400, "notes the member sent just before its removal stayed sealed under the retired key; an owner "
     "device refused every cycle after a removal, as its take of the rotation stopped at an attachment blob no key "
     "it held opened", nullptr, true},
    // Once also: a note deleted on a member's device added after a removal
    // came back on every device; another device had it open live, and the
    // copy it pushed before the deletion landed added no line.
    {495739507778, 100, "a deletion pushed just before a removal stayed sealed under the retired key and held the cursor",
     nullptr, true},
    {245447788354, 150, "a theme only the member held went with it (allowed); the run took it for lost", nullptr, true},
    // Once also (its sync loops run): o2 killed while its own cycle could be
    // taking a removal's rotation read every note empty ever after.
    // Later: a removal made again after a kill once the first had taken
    // answered BadRequest (it now answers ok), and a member's further
    // device found no fresh invite listed. Then, in one run of three: a line
    // o1 added to a note just before it opened the note live and removed a
    // member, with the sync loops running, lost on every device, and the
    // note's conflict copies do not open. Not seen in six runs since, three
    // of them after a cycle underway when a note is opened live brings its
    // change into the session: four times l2's join answered BadRequest
    // (once with o1, killed in its removal of l, ending with an older copy
    // of a note and two conflict copies of it that do not open), and once a
    // note o1 deleted holding every line just before o2 removed l came back.
    // As read from its failure, the conflict copies that did not open were
    // the server's copy of the note under the retired key, met by a device
    // that had just taken the rotation before the remover's re-push landed;
    // such a copy now merges there under the new key. Once in 21 since:
    // o1's invite for l2, made while o1's own cycle took o3's removal of m,
    // answered BadRequest (it read the new vault.meta with the retired
    // group key); an invite now waits for the cycle under way.
    {724140232861, 220, "an attachment another owner device had not fetched before a removal never opened there; a "
     "line added just before a removal lost to a conflict copy, sealed under the retired key, that opened nowhere",
     nullptr, true},
    // Once also, on a loaded machine where its kills drawn by time landed
    // elsewhere: lines of note 1 lost on every device. Under load again (its
    // sync loops run): once a line o1 wrote live just before its own removal
    // of a member lost, with a conflict copy of that note that opened on no
    // device (a cycle beside the removal pushed under the retired key); once
    // a note deleted by a device that held every line live everywhere.
    {32420420974, 360, "a note whose deletion the server reclaimed before a listing from the start stayed live on one device",
     nullptr, true},
    // Once also: a note deleted by a device that held every line came back
    // once another device pushed a version adding none. Now, in one run of
    // five each: a note o3 created just before o2's removal of the member
    // (o2 killed in it) stayed sealed under the retired key; o3's deletion
    // of it stayed queued, as the server's copy does not open, and every
    // device listed it unreadable (CannotDecrypt); later quiet cycles paid
    // a 410 and listed from the start. The note's push had landed after the
    // removal's own cycle, so the removal never re-keyed it, and the device
    // that pushed it, taking the rotation, held its server copy as synced.
    // And: note 24 lost <line 152 by o2> (o2 added it and synced at steps
    // 339-340; o3, last synced at a failed pull, edited the note at 341),
    // with no deletion of it anywhere. The run's plain edit then went
    // without the text it was made from: o3's own loop, retrying after the
    // failed cycle and woken by o2's push, could pull line 152 between the
    // edit's read and its write, which took the line out again. The edit
    // now names its text and is made again on the new one; the run of seed
    // 985297313995 met that race at a plain edit once in three.
    {266240373265, 400, "a cycle that failed after it wrote a pulled change into the file of a note open live left the "
     "session without it, and the session's next flush wrote over it; a note pushed while another device removed a "
     "member stayed sealed under the retired key; the run's own edit, made without its text, took out a line its "
     "loop had just pulled; a deletion the server reclaimed between o1's listing and its fetch was passed over, and "
     "the note stayed live on o1 alone",
     nullptr, true},
    {11795121581, 400, "a line written live just before a member's removal was lost on every device: a cycle had written "
     "it into the file of a note another device held open live, whose session never took it; with today's steps, "
     "an owner device that joined later failing every cycle on an expired cursor", nullptr, true},
    {719321675178, 150, "a device killed while it took a removal's rotation read every note empty ever after", nullptr,
     true},
    // Its sync loops run. First found: a line a member wrote live into a
    // note that was later deleted, lost. Replayed, o2's plain edit of that
    // note met a pull bringing a line of l's between its read and its write
    // (the run's edit now names its text, so it no longer takes such a line
    // out). Replayed, once in five besides: o1 wrote <line 66> live into
    // note 5 (o3 had it open live too) twenty steps before o1 removed m;
    // the line was lost on every device and the note's conflict copy opened
    // on none (sync_take_conflict answered Internal). In the same run note 2
    // ended deleted with the text l's deletion held (step 132, before o3
    // removed l), without <line 68> that o1 added at step 155 (o2 deleted
    // the note at 160 without it) and with a line o1 took out at 154, and
    // no conflict copy held it; a memory entry ended with an earlier text.
    // Once in five besides: o2, killed inside its removal of m, answered
    // Internal to the removal made again. Once in six: o3 removed l five
    // steps before the end, and o2 (which had removed m at step 264) ended
    // without a line o3 added to note 15 at step 300, held back by a
    // conflict copy of that note that opened under no key it held (l had
    // the note open live). With the run's edits saved against their base,
    // memory entries weighed against a server copy that moved past them,
    // and no conflict copy made of a copy that opens nowhere, it passed
    // every run since.
    {251096569486, 400, "the run's own edit, made without its text, took out a member's line its loop had just pulled; "
     "a line written live just before its device removed a member lost, its note's conflict copy "
     "opening nowhere; a line added after another device's deletion lost to that deletion with no conflict copy",
     nullptr, true},
    {72968885273, 200, "a memory entry rewritten just before the same device removed a member ended with its earlier "
     "text: another owner device, whose records went with its adoption of the rotation, pushed its older copy over it",
     nullptr, true},
    // Later, in two runs of six: an owner device one rotation behind made a
    // removal itself and was killed in it once its journal was written. The
    // unlock's replay finished the re-key, but nothing sent the re-keyed
    // notes again, so what it wrote while away stayed on the server under
    // the key its rotation retired: unreadable on the owner's other device,
    // and a conflict copy there that did not open.
    {14251149749, 200, "an owner device two rotations behind, killed after its adoption cycle, read every note empty ever after",
     nullptr, true},
    {235219775314, 200, "an owner device two rotations behind, killed just after its adoption cycle answered, was wrecked",
     nullptr, true},
    // Twice in six runs: o3 removed m, then every removal of l (by o3 or o2)
    // answered BadRequest, as their re-keys met a conflict copy of a server
    // copy sealed under the retired key; l's writes had already stopped on
    // the server, so l's further device's join answered Unauthenticated.
    // With that mended, once in three runs: a memory entry o2 rewrote ended
    // with o1's earlier text (see the seed below for the cause).
    {464508211170, 400, "a member's removal refused for good by a conflict copy that opened under no key the removing "
     "device held, leaving the member's writes stopped while the roster listed it, so its further device could not "
     "join", nullptr, true},
    // Once also: an attachment one owner device uploaded as another rotated
    // the keys never opened on the rotating device. Later (two runs of two):
    // o3, which joined at the second epoch, imports an attachment and
    // removes m at the next step; o2, last synced at the first epoch, takes
    // the third at once and refuses the served blob for good. The removal's
    // first cycle had uploaded it under the second epoch's items key, which
    // o2 never held, and the server never replaces a complete blob; new
    // blobs now wait for the cycle after the re-key.
    {424606252857, 400, "an attachment imported just before its device's removal of a member, uploaded by the "
     "removal's first cycle under the key it retired, never opened on an owner device that skipped that epoch",
     nullptr, true},
    // The same, found by the long run with the removing device the one that
    // imported: o2 imports an attachment at step 82 and removes l at 86
    // (killed once the removal answered); o3, last synced before o1's
    // removal of m at 62, never held the epoch the blob went up under.
    {89565114331, 400, "an attachment its device imported just before that device removed a member, never opened "
     "on an owner device that skipped the retired epoch",
     nullptr, true},
    // Found by the long run: o3 rewrote a memory entry twice and synced;
    // o1, not synced since, forgot the entry. The catalog merge took o3's
    // row, which has more edits, and the entry came back with o3's last
    // text, which the run took for a lost deletion.
    // Replayed since: o3's edit of note 15 came out as a line inside a
    // deleted copy. Its loop had taken o1's deletion between the step's
    // choice of a live note and its read, and the step edited the deleted
    // text it read; it now stands down as an editor that no longer shows
    // the note does.
    {789354982640, 400, "a memory entry deleted from a copy that lacked two rewrites made elsewhere came back with "
     "the later text", nullptr, true},
    // Found by the long run: o2 forgot a memory entry o3 went on rewriting
    // unseen. The catalog merge brought the row back on o2, whose file had
    // gone with its deletion, and o2 kept its last-synced record of the
    // entry, so it passed over the row for good: listed, never readable.
    {659794072102, 400, "a memory entry deleted here and brought back by a rewrite made elsewhere stayed unreadable "
     "here", nullptr, true},
    // Found by the long run: o2 deleted note 13 at step 296; o1 added
    // <line 139 by o1> at 319 unseen, and o3 had added a line too: both kept
    // the note against the deletion, setting the deleted copy aside. o3 had
    // the note open live and took its line out; a cycle run again after a
    // stale push listed the deletion again, and the session took it. At the
    // end o1 settled its copy and pushed its line; o3 settled its own, and
    // the record forgot the document heads of the file the session had
    // sealed again, so the file looked edited and o3 pushed the deletion
    // over o1's line.
    {506038742406, 400, "a line added after another device's deletion of the note lost on every device, beside a "
     "live session of the note", nullptr, true},
    // Found by the long run, its loops running: o1 added <line 105 by o1>
    // to note 19 at step 230 and its loop sent it; o2 deleted the note at
    // 261, and the deletion held the line. o2's loop had taken o1's change
    // between the run's read of the note and the deletion, so the run's
    // record of what the deletion held lacked the line: a fault of the run.
    {67107069573, 400, "a line a device's own loop pulled just before its deletion of the note counted as lost",
     nullptr, true},
    // Once also, under load (one run in three): member l had the note open
    // live, and the session's flush of a pulled line left the file sealed
    // again under another nonce than its record's. l's loop pulled o2's
    // deletion in a cycle that does not push, passed over it as a change
    // made here, and the next cycle found nothing to push: l kept the note
    // live while every other device held the deletion.
    // With that mended, under load (one run in 29): note 2 lost line 11 by
    // o1 on every device. o2's deletion, made from the server's copy, lacked
    // it: that copy had lost it already, to a plain edit taking line 6 out
    // (l's or m's, step 26) whose device's own loop pulled line 11 between
    // the run's read of the note and its save. The run saved with no base,
    // which replaces the text, so the text read went back without line 11;
    // an editor saves against the hash of the text it shows, and is refused.
    // The run's edits now save so as well.
    {20260105, 40, "a note deleted by a device that held it whole came back everywhere: another device, which had it "
     "open live or had taken a line out of it, held changes the deletion lacked though they added no line; a "
     "line lost to an edit saved with no base over a text a pull had just changed",
     nullptr, true},
    // First found: note 4 lost a line o1 added at step 68, long before any
    // deletion of it. Once also: a removal cut by a kill and made again
    // answered BadRequest, and quiet cycles after it listed from the start;
    // once an attachment o3 imported did not open at the end. The loss was
    // the run's own: o2's loop pulled o1's line between the run's read of
    // the note and its save with no base, which put the text read back.
    // With the run's edits saved against their base, in four runs of eight
    // under load, no line was lost, but twice a memory entry ended with an
    // earlier text (once o3 read it as missing), and twice o3, an owner
    // device joined after o2's removal of m (killed in it and made again),
    // could not open hundreds of filler notes the server held, and its
    // quiet cycle listed from the start. With the memory entries weighed
    // against a server copy that moved past them, the removal made again
    // past a cut write's temporary, and the re-key past a blob no key
    // opens, it passed every run since.
    {843987122523, 400, "a line o1 added in an edit beside o2's of the same note, which no device had open live, lost "
     "on every device with no deletion of it (one run in nine): an edit saved with no base over a pulled change",
     nullptr, true},
    // First found: note 7 lost a line o2 added. Then, in two runs of
    // eight: a memory entry rewritten on o2 and then on o3 ended with o2's
    // earlier text. o2's push of its rewrite landed but o2 never took the
    // answer (killed while the server held it); o3 took the rewrite and
    // wrote over it; o2's next cycle, after the restart, still held its
    // own text as an edit the server lacked and pushed it at the listed
    // version over o3's, though the catalog merge had taken o3's row.
    {563809567270, 400, "a memory entry whose push landed unanswered went out again over the later text another "
     "device wrote over it", nullptr, true},
    // First found: note 1 lost a line o2 added, and replayed the devices
    // ended with different notes. A removal cut by a kill and made again
    // then answered BadRequest: a kill half-way through a write among the
    // conflict copies leaves its temporary there, which every later re-key
    // refused (it now passes over it). Not seen in twelve runs since; two
    // of them met other faults: note 17 lost a line o2 added beside l2's
    // edit of the same note, long before any removal touched it; and, after
    // o3's two removals uncut, conflict copies that open on no device, a
    // note o2 deleted holding every line live again, and the devices ending
    // with different notes. Both were mended since (the run's edit made
    // from the text it read; a copy under a retired key sealed again or set
    // aside, never a conflict copy), and it passed every run after.
    {901653605115, 400, "a removal cut by a kill and made again answered BadRequest, and the devices ended with "
     "different notes, themes and catalogs (one run in eight)",
     nullptr, true},
    // o3 added a line to note 9 in the same step as o2 edited it; the line
    // is lost on every device, with no kill, removal or deletion near it
    // (one run in two). The run's own edit: saved with no base, it put back
    // the text read before a pull brought o3's line; with its edits saved
    // against their base it passed every run since in the plain build.
    // Under the sanitizers, once in two runs: o1 deleted note 0 at step 27;
    // l and m went on editing it live, each keeping its lines against the
    // deletion as a conflict that waits for its person, so m's lines 13 and
    // 22 reached only l's session. o1 removed m at 72 and l at 130, and the
    // lines went with l. The run counted them as held by a device that
    // stays, since l still did at m's removal: a fault of the run's model,
    // which now lets such lines go with the last removed device that held
    // them.
    {937398593732, 400, "a line o3 added beside o2's edit of the same note lost on every device",
     nullptr, true},
    // o2's removal of l is cut by a kill (1,641 ms in, 1,000 notes seeded),
    // committed, and made again. Once o3 deleted note 14 holding every line
    // just before it, once o2 deleted note 7 so long after; either note ends
    // live on every device, with conflict copies of it that do not open
    // (taking one answers Internal). Read, not shown: o2's restarted cycle
    // pushed before its delivery went out (its person still locked), and
    // copies sealed under keys the other side did not hold became conflict
    // copies (two runs in five). Since no conflict copy is made of a copy
    // that opens nowhere (sealed again under the current key while the
    // retired one is held, or set aside), it passed every run. Later, once
    // in a loaded sanitizer pass, the devices ended apart on note 19: o1,
    // holding it open live, took out a line o3 had added (step 333), and o1
    // alone ended without it, nothing warned. o1's loop had read the note
    // file's nonce, the session's flush wrote the file again, and the push
    // sent the new bytes listed under the old nonce: o2 and o3 refused the
    // served copy as not the listed one every cycle, their cursors held,
    // while o1 counted its push as landed. Now a push lists the nonce its
    // bytes carry. Once in 13 beside a full suite: m wrote <line 51> live
    // into note 0 three steps before o3 removed m, and o2's open session
    // showed it; o2 was killed two steps later, and the line ended nowhere.
    // m's device still listed the note unsynced: its push never landed, and
    // o2's session had taken the line from m's live frame, which a session
    // writes to its file only at its next flush. The run now lets such a
    // line go once every session showing it ended unwritten.
    {833595573489, 400, "after a removal cut by a kill, a note deleted holding every line came back everywhere, "
     "with conflict copies of it that do not open; later a live edit of o1's that went out during a cycle "
     "reached no other device",
     nullptr, true},
    // After o3's removal of m, o1 was killed 83 ms after its vault.meta
    // changed as it took the rotation. At the end every device holds note 0
    // deleted, without a line m wrote, and o1 a conflict copy of note 7
    // that does not open (one run in four). Later, one run in two: m wrote
    // the line live into o2's open session just before o3 removed m, and o3
    // deleted the note without it. o2's cycle kept the line against the
    // deletion in the session only, never in its note file, so o2's kill
    // took it and o2's own deletion went without it. Now the session's
    // document is written to the note file when it is kept so.
    {243521741091, 400, "a line a member wrote live into another device's open session, kept there against a "
     "deletion that lacked it, lost with that device's kill",
     nullptr, true},
    // Twice, each time differently. o1 removed l, who had note 4 open live,
    // and o2 removed m; every owner device then held a conflict copy of
    // note 4 that opened under no key, made from l's last push, still sealed
    // under the key the first removal retired, against the re-key's own
    // change of the note. Beside it, o2 kept note 18 live against o1's
    // deletion, waiting behind such a copy of o3's live edit pushed under
    // the retired key. Now a device seals such a copy again under the retired
    // key its session still holds, and otherwise sets it aside. Its kills
    // land by time, so a replay meets this only now and then (not in two
    // runs before the mend, here on a quiet machine).
    {757264820696, 400, "conflict copies of a server copy sealed under a retired key, which nobody could open or "
     "resolve, and a deletion of a note open live that one device never took behind such a copy",
     nullptr, true},
    // Found by the long run on the final main, once: o2 had note 14 open
    // live from step 284; o3 took <line 113 by o2> out of it at 359; o2
    // was killed at 391 while the server held the answer to its committed
    // push. At the end o2 alone still holds that line, the others agree
    // without it, and no device warned of the note (every replay). o2's
    // first push of that cycle was refused as stale, and the run again
    // began with the cursor the first run had reached, past o3's change,
    // which waited to merge into the session at the end; the second run
    // saved that cursor before its push, so after the kill no cycle listed
    // the change again. Now a run again starts from the cursor the cycle
    // found.
    {772418290323, 400, "a device killed with a note open live while the server held its committed push's answer "
     "kept a line another device had taken out since, and the devices ended apart",
     nullptr, true},
};

void PrintTo(const FixedSeed& c, std::ostream* os) {
  *os << "seed " << c.seed << ", " << c.steps << " steps" << (c.membership ? ", with membership" : "");
}

class FaultRunFixedSeed : public FaultRun, public ::testing::WithParamInterface<FixedSeed> {};

TEST_P(FaultRunFixedSeed, RunsAgainWithEverySavedEdit) {
  const FixedSeed& c = GetParam();
  const char* awaits = c.awaits;
#if defined(__SANITIZE_ADDRESS__)
  if (!awaits) awaits = c.awaits_sanitized;
#endif
  if (awaits && env_number("ZUVO_FAULT_RUN_ALL_SEEDS", 0) == 0)
    GTEST_SKIP() << "seed " << c.seed << " found: " << c.found << "; it waits for: " << awaits;
  SCOPED_TRACE(c.found);
  run(c.seed, c.steps, c.membership);
}

INSTANTIATE_TEST_SUITE_P(OnceFailed, FaultRunFixedSeed, ::testing::ValuesIn(kFixedSeeds),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

}  // namespace
}  // namespace zuvo::faultrun_test
