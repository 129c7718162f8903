// The program asked to end while a job of its blocking pool still runs, not
// a sync cycle: the save of the search index, held on its pool thread by a
// test switch, through zuvo_headless. The exit lets the job end before the
// program's objects go, so what it writes lands; a job that runs on past
// the exit's limit does not keep the program from ending, and the next start
// opens the vault whole.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/shell/run_events.h"
#include "tests/desktop/headless_driver.h"

namespace zuvo::unlock_test {
namespace {

using headless_test::wait_for;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::call;
using headless_test::HeadlessProcess;

// Both files of the vault's search index, empty when absent.
std::string index_files(const fs::path& vault) {
  return headless_test::slurp(vault / std::string(search::kSearchFileName)) + "|" +
         headless_test::slurp(vault / std::string(search::kSearchDeltaFileName));
}

class ExitWithPoolJob : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("exit-pool-job");
    id_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_, write_vault(Gen::ZUV5, kPassword));
    gate_ = root_ / "gate";
  }
  void TearDown() override { headless_test::remove_root(root_); }

  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", id_}, {"password", kPassword}}); }

  // A program whose every save of the search index waits for the gate on
  // its pool thread, with a note written that the index has yet to save;
  // answers it once it was asked to end and that save is held.
  std::unique_ptr<HeadlessProcess> end_with_the_save_held() {
    auto p = std::make_unique<HeadlessProcess>(
        root_, std::vector<std::string>{"ZUVO_LOG=info", "ZUVO_TEST_SEARCH_PERSIST_HOLD=" + gate_.string()});
    EXPECT_TRUE(p->send(unlock()).contains("ok"));
    const json made = p->send(call("notes|note_create", {{"plaintext", kNote}}));
    EXPECT_TRUE(made.contains("ok")) << made.dump();
    note_ = made.value("ok", "");
    before_ = index_files(vault_);
    p->close_input();
    EXPECT_TRUE(wait_for([&] { return fs::exists(gate_.string() + ".held"); })) << "no save of the index was held";
    return p;
  }

  bool logged(const std::string& event) const {
    return headless_test::read_log(root_).find(event) != std::string::npos;
  }

  static constexpr const char* kPassword = "correct horse";
  static constexpr const char* kNote = "# Pier notes\n\nthe tide table\n";
  fs::path root_, vault_, gate_;
  std::string id_, note_, before_;
};

TEST_F(ExitWithPoolJob, TheJobUnderWayEndsBeforeTheProgramSoWhatItWritesLands) {
  auto p = end_with_the_save_held();
  ASSERT_FALSE(HasFailure());
  // The gate opens once the exit is waiting for the job; a program that
  // ends without waiting is seen ending first.
  std::optional<int> status;
  ASSERT_TRUE(wait_for([&] { return (status = p->ended()) || logged("exit_waits_for_pool_jobs"); }));
  std::ofstream(gate_) << "open\n";
  if (!status) status = p->finish();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(index_files(vault_), before_) << "the held save of the index never wrote";
  EXPECT_FALSE(logged("exit_with_pool_jobs_under_way"));
}

TEST_F(ExitWithPoolJob, AJobRunningPastTheLimitDoesNotKeepTheProgramFromEnding) {
  auto p = end_with_the_save_held();
  ASSERT_FALSE(HasFailure());
  const auto asked = std::chrono::steady_clock::now();
  const int status = p->finish();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // It waited for the job before it gave up on it.
  EXPECT_GE(took, desktop::kExitWorkWait);
  EXPECT_TRUE(logged("exit_with_pool_jobs_under_way"));
  EXPECT_EQ(index_files(vault_), before_);

  std::ofstream(gate_) << "open\n";
  HeadlessProcess again(root_);
  EXPECT_TRUE(again.send(unlock()).contains("ok"));
  const json read = again.send(call("notes|note_read", {{"noteId", note_}}));
  EXPECT_EQ(read.value("ok", ""), kNote) << read.dump();
}

}  // namespace
}  // namespace zuvo::unlock_test
