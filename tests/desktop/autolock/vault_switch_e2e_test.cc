// Unlocking a second vault locks the first one properly: afterwards only the
// second is Unlocked, nothing of the first answers through the commands,
// nothing of it is written any more, and both open again intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Every file below `dir` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] =
        std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return out;
}

// One zuvo_headless kept running: a line in, its answer out (event lines
// skipped), so the test can look at the files between two lines.
class LiveHost {
 public:
  explicit LiveHost(const fs::path& root) {
    const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = ::open((root / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      setenv("ZUVO_LOG", "info", 1);
      execl(program.c_str(), program.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  // Ends the program (its exit persistence included) and waits for it.
  int finish() {
    if (to_) fclose(to_);
    to_ = nullptr;
    if (from_) fclose(from_);
    from_ = nullptr;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  ~LiveHost() { finish(); }
  json send(const json& line) {
    if (!to_ || !from_) return json();
    std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    json answer;
    while (getline(&buf, &cap, from_) > 0) {
      json j = json::parse(buf, nullptr, false);
      if (j.is_discarded() || j.contains("event")) continue;
      answer = std::move(j);
      break;
    }
    free(buf);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class VaultSwitchHost : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("vault-switch"); }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<json> run(const std::vector<json>& calls) {
    auto answers = headless_test::run_calls(root_, calls);
    EXPECT_EQ(answers.size(), calls.size()) << headless_test::read_log(root_);
    answers.resize(calls.size());
    return answers;
  }
  json unlock(const std::string& id) { return call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw " + id}}); }
  std::string add(uint8_t seed, fs::path* dir) {
    const std::string id = vault_id_to_string(*new_uuid_v7());
    *dir = headless_test::add_vault(root_, id, write_vault(Gen::ZUV5, "pw " + id, smallest_kdf(), seed));
    return id;
  }
  static json kind_of(const std::string& id) { return call("vault-unlock|vault_slot_kind", {{"vaultId", id}}); }

  fs::path root_;
};

TEST_F(VaultSwitchHost, UnlockingBLocksAAndLeavesNothingOfItBehind) {
  fs::path dir_a, dir_b;
  const std::string a = add(1, &dir_a), b = add(7, &dir_b);
  const std::string text_a = "# Alder\n\nthe alder grove", text_b = "# Birch\n\nthe birch wood";

  // One process: a note in A, the switch, then work in B only.
  std::string note_a, note_b;
  std::map<std::string, std::string> at_switch;
  {
    LiveHost host(root_);
    ASSERT_FALSE(host.send(unlock(a)).contains("error"));
    json created = host.send(call("notes|note_create", {{"plaintext", text_a}}));
    ASSERT_TRUE(created["ok"].is_string()) << created.dump();
    note_a = created["ok"].get<std::string>();
    ASSERT_FALSE(host.send(unlock(b)).contains("error"));
    at_switch = tree_of(dir_a);
    // A was locked as the lock command locks it: its search index, which
    // holds the new note, went to disk before its keys were dropped.
    EXPECT_TRUE(at_switch.contains("vault.search")) << "A's search index was not persisted at the switch";
    EXPECT_EQ(host.send(kind_of(a))["ok"], "Empty");
    EXPECT_EQ(host.send(kind_of(b))["ok"], "Unlocked");
    EXPECT_EQ(host.send(call("vault-unlock|vault_active_id"))["ok"], b);
    json listed = host.send(call("notes|note_list"));
    EXPECT_FALSE(listed.contains("error")) << listed.dump();
    EXPECT_EQ(listed.dump().find(note_a), std::string::npos) << listed.dump();
    json read = host.send(call("notes|note_read", {{"noteId", note_a}}));
    EXPECT_TRUE(read.contains("error")) << "A's note is not readable through B: " << read.dump();
    json found = host.send(call("notes|note_search", {{"query", "alder"}}));
    EXPECT_EQ(found.dump().find(note_a), std::string::npos) << found.dump();
    created = host.send(call("notes|note_create", {{"plaintext", text_b}}));
    ASSERT_TRUE(created["ok"].is_string()) << created.dump();
    note_b = created["ok"].get<std::string>();
    EXPECT_EQ(host.finish(), 0);
  }
  // Nothing of A was written after the switch, the exit included.
  EXPECT_EQ(tree_of(dir_a), at_switch);
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("vault_switch"), std::string::npos) << log;

  // Both open again with their notes.
  auto again = run({unlock(a), call("notes|note_read", {{"noteId", note_a}}), unlock(b),
                    call("notes|note_read", {{"noteId", note_b}}), kind_of(a)});
  ASSERT_FALSE(again[1].contains("error")) << again[1].dump();
  EXPECT_NE(again[1]["ok"].dump().find("alder grove"), std::string::npos) << again[1].dump();
  ASSERT_FALSE(again[3].contains("error")) << again[3].dump();
  EXPECT_NE(again[3]["ok"].dump().find("birch wood"), std::string::npos) << again[3].dump();
  EXPECT_EQ(again[4]["ok"], "Empty");
}

}  // namespace
}  // namespace zuvo::unlock_test
