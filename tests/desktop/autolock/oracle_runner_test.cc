// The npm-oracle tests decide when they run whether the oracle is there: a
// missing oracle is a skip that names the reason, or a failure under CI; an
// installed one runs its script.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

class OracleRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zuvo-oracle-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "probe.mjs") << "console.log('ran ' + process.argv.slice(2).join(' '));\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Exit status and standard output of the runner.
  std::pair<int, std::string> run(const std::string& env) {
    const fs::path out = dir_ / "out.txt";
    const std::string cmd = env + " sh " + std::string(ZUVO_SOURCE_DIR) + "/tests/oracles/run " + dir_.string() +
                            " @scope/pkg probe.mjs one two > " + out.string() + " 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream f(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>())};
  }

  fs::path dir_;
};

TEST_F(OracleRunner, MissingPackageSkipsWithItsReasonAndFailsUnderCi) {
  auto [skip_status, skip_text] = run("CI=");
  EXPECT_EQ(skip_status, 77);
  EXPECT_NE(skip_text.find("@scope/pkg is not installed"), std::string::npos) << skip_text;
  EXPECT_NE(skip_text.find("scripts/test-oracles-setup"), std::string::npos) << skip_text;
  auto [ci_status, ci_text] = run("CI=true");
  EXPECT_EQ(ci_status, 1);
  EXPECT_NE(ci_text.find("oracle missing under CI"), std::string::npos) << ci_text;
}

TEST_F(OracleRunner, InstalledPackageRunsTheScript) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // Installed after the build was configured: the next run sees it.
  fs::create_directories(dir_ / "node_modules" / "@scope" / "pkg");
  auto [status, text] = run("CI=true");
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("ran one two"), std::string::npos) << text;
}

}  // namespace
