// Tests of the log layers, rotation and crash record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "desktop/runtime/logging.h"

namespace fs = std::filesystem;
using namespace zuvo::desktop;
using zuvo::LogLevel;

namespace {

// Checks the log sink, the level filters, the line format and the crash record by calling them
// directly. The sink tests compare whole files, read back as raw bytes, against the fixed header
// plus the records written. Crashes happen in a forked child, so that the test process survives to
// inspect the wait status and the crash.log left behind. Each fixture test works in a folder of
// its own, removed afterwards.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ShellLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-logging-XXXXXX";
    // The logs folder is only named here, not created, so a test can tell whether the code under
    // test made it.
    dir_ = fs::path(mkdtemp(tmpl)) / "logs";
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  fs::path dir_;
};

// An array and not a pointer, so sizeof gives the length of the text plus its final NUL; the
// rotation test uses that to step over the header.
const char kHeader[] =
    "# zuvo diagnostic log\n"
    "# log_format: 1\n"
    "# version: 2026.12.9-nightly.t2153.g5f778dc\n"
    "# channel: nightly\n"
    "# platform: linux\n"
    "# max_file_bytes: 1048576\n"
    "# retained_files: 3\n";

}  // namespace

TEST_F(ShellLogging, NothingIsWrittenWhileSwitchedOff) {
  DiagnosticLogSink sink(dir_, false);
  sink.write("a record\n");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ShellLogging, HeaderOnNewFileAndAppendAfterRestart) {
  {
    DiagnosticLogSink sink(dir_, true);
    sink.write("one\n");
  }
  EXPECT_EQ(slurp(dir_ / "zuvo.log"), std::string(kHeader) + "one\n");
  DiagnosticLogSink again(dir_, true);
  again.write("two\n");
  EXPECT_EQ(slurp(dir_ / "zuvo.log"), std::string(kHeader) + "one\ntwo\n");
  // The 8 bytes are "one\n" and "two\n". The second sink wrote only the latter, so its size must
  // include what was already in the file.
  EXPECT_EQ(again.size(), std::string(kHeader).size() + 8);
}

TEST_F(ShellLogging, RotatesAtOneMebibyteKeepingThreeFiles) {
  DiagnosticLogSink sink(dir_, true);
  ASSERT_EQ(sink.max_file_bytes(), 1048576u);
  // With its newline each record is exactly 102400 bytes. Ten of them and the header stay under
  // 1048576, and an eleventh would go over.
  std::string record(100 * 1024 - 1, 'x');
  record.push_back('\n');
  for (int i = 0; i < 40; ++i) {
    // The first byte marks the record's number, so a file's content shows which records it holds.
    record[0] = static_cast<char>('A' + i % 26);
    sink.write(record);
  }
  EXPECT_TRUE(fs::exists(dir_ / "zuvo.log"));
  EXPECT_TRUE(fs::exists(dir_ / "zuvo.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "zuvo.log.2"));
  EXPECT_FALSE(fs::exists(dir_ / "zuvo.log.3"));
  for (const char* name : {"zuvo.log", "zuvo.log.1", "zuvo.log.2"}) {
    std::string text = slurp(dir_ / name);
    EXPECT_TRUE(text.starts_with(kHeader)) << name;
    EXPECT_LE(text.size(), 1048576u) << name;
  }
  // Ten records fit a file; the first fourteen are gone.
  std::string oldest = slurp(dir_ / "zuvo.log.2");
  // The 40 records fill four files of ten, and the one with records 0 to 9 has been dropped. The
  // oldest file kept therefore begins with record 10, marked 'K', right after the header.
  EXPECT_EQ(oldest[sizeof kHeader - 1], 'A' + 10);
}

TEST_F(ShellLogging, OversizedRecordIsWrittenWholeIntoAFreshFile) {
  DiagnosticLogSink sink(dir_, true);
  // The header and "small\n" fit into 300 bytes, but the next record alone does not. The header
  // still names the normal limit, since the test compares against the same kHeader.
  sink.set_max_file_bytes_for_testing(300);
  sink.write("small\n");
  std::string big(1000, 'y');
  sink.write(big);
  EXPECT_EQ(slurp(dir_ / "zuvo.log"), std::string(kHeader) + big);
  EXPECT_EQ(slurp(dir_ / "zuvo.log.1"), std::string(kHeader) + "small\n");
}

TEST_F(ShellLogging, SwitchingOffClosesAndEraseRemovesEveryFile) {
  DiagnosticLogSink sink(dir_, true);
  sink.write("x\n");
  // Rotation does not keep a file with this number, but erase has to remove a leftover one as
  // well.
  std::ofstream(dir_ / "zuvo.log.3") << "old";
  sink.set_enabled(false);
  // erase returns an optional error, so an empty result means success.
  EXPECT_FALSE(sink.erase().has_value());
  EXPECT_TRUE(sink.list_log_files().empty());
  EXPECT_EQ(sink.size(), 0u);
  // Only rotated file 3 left: removed, success.
  std::ofstream(dir_ / "zuvo.log.3") << "old";
  EXPECT_FALSE(sink.erase().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "zuvo.log.3"));
}

TEST_F(ShellLogging, ListsPresentFilesInOrder) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "zuvo.log.2") << "b";
  std::ofstream(dir_ / "zuvo.log") << "a";
  // The sink is switched off and zuvo.log.1 is missing, yet both present files are listed, with
  // the current one first.
  DiagnosticLogSink sink(dir_, false);
  auto files = sink.list_log_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "zuvo.log");
  EXPECT_EQ(files[1].filename(), "zuvo.log.2");
}

TEST(ShellLogFilter, FileTableLongestPrefixWins) {
  EXPECT_TRUE(file_filter_enables("zuvo_core::agent::run", LogLevel::Debug));
  EXPECT_FALSE(file_filter_enables("zuvo_core::notes", LogLevel::Debug));
  EXPECT_TRUE(file_filter_enables("zuvo_core::notes", LogLevel::Info));
  EXPECT_TRUE(file_filter_enables("zuvo::ai", LogLevel::Info));
  // A target with no entry in the table stays out of the file even at the error level.
  EXPECT_FALSE(file_filter_enables("hyper::client", LogLevel::Error));
  EXPECT_TRUE(file_filter_enables("zuvo_desktop_lib::logging", LogLevel::Warn));
  EXPECT_FALSE(file_filter_enables("zuvo_desktop_lib::logging", LogLevel::Trace));
}

TEST(ShellLogFilter, ConsoleDirectives) {
  auto warn = parse_log_directives("warn");
  ASSERT_TRUE(warn);
  EXPECT_FALSE(directives_enable(*warn, "zuvo_core", LogLevel::Info));
  EXPECT_TRUE(directives_enable(*warn, "zuvo_core", LogLevel::Error));
  auto mixed = parse_log_directives("info,zuvo_core=debug,noisy=off");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(directives_enable(*mixed, "zuvo_core::x", LogLevel::Debug));
  // "off" silences a target completely, and the more specific entry wins over the general info
  // level.
  EXPECT_FALSE(directives_enable(*mixed, "noisy::y", LogLevel::Error));
  // One unknown level makes the whole text invalid, so the caller gets no partly applied filter;
  // an empty text is refused too.
  EXPECT_FALSE(parse_log_directives("zuvo_core=loud"));
  EXPECT_FALSE(parse_log_directives(""));
}

TEST(ShellLogFormat, LineWithFields) {
  // The time is in microseconds since the epoch: 1766116800 seconds and 123456 microseconds. Level
  // names are padded to five characters, hence the two spaces before INFO in the expected lines.
  std::string line = format_log_line(1766116800123456, LogLevel::Info, "zuvo_desktop_lib::logging", "",
                                     {{"event", "app_started"}, {"count", 3}, {"ok", true}}, false);
  EXPECT_EQ(line, "2025-12-19T04:00:00.123456Z  INFO zuvo_desktop_lib::logging: event=\"app_started\" count=3 ok=true\n");
  // A message is written as it stands, quotes included, while a text field is quoted and its
  // newline escaped, so the record stays on one line.
  std::string msg = format_log_line(0, LogLevel::Warn, "t", "hello \"x\"", {{"s", "a\nb"}}, false);
  EXPECT_EQ(msg, "1970-01-01T00:00:00.000000Z  WARN t: hello \"x\" s=\"a\\nb\"\n");
  // A field named "message" is the message, written as it stands, unless
  // the event has a message of its own.
  EXPECT_EQ(format_log_line(0, LogLevel::Info, "t", "", {{"event", "e"}, {"message", "said \"hi\""}}, false),
            "1970-01-01T00:00:00.000000Z  INFO t: said \"hi\" event=\"e\"\n");
  EXPECT_EQ(format_log_line(0, LogLevel::Info, "t", "own", {{"message", "m"}}, false),
            "1970-01-01T00:00:00.000000Z  INFO t: own message=\"m\"\n");
  std::string coloured = format_log_line(0, LogLevel::Error, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(ShellCrashRecord, LocationIsRelativeToTheSourceRoot) {
  EXPECT_EQ(crash_location_path("/src/zuvo/desktop/a.cc", "/src/zuvo/"), "desktop/a.cc");
  // A path equal to the root would leave nothing after the cut, so it is kept whole.
  EXPECT_EQ(crash_location_path("/src/zuvo", "/src/zuvo"), "/src/zuvo");
  // Outside the source root, everything up to and including _deps/ is cut, which keeps the build
  // folder out of the record.
  EXPECT_EQ(crash_location_path("/b/_deps/lib/x.cc", "/src/zuvo"), "lib/x.cc");
  EXPECT_EQ(crash_location_path("/other/x.cc", ""), "/other/x.cc");
  EXPECT_EQ(build_dir_text(), ZUVO_SOURCE_DIR);
}

namespace {

// Runs `crash` in a child process with the crash hook installed.
int crash_child(const fs::path& dir, void (*crash)()) {
  // The hook is installed only in the child, so the test runner keeps its own handlers. If the
  // crash function returns, _exit ends the child without running the runner's cleanup, and the
  // caller's WIFSIGNALED check fails.
  pid_t pid = fork();
  if (pid == 0) {
    install_crash_hook(dir);
    crash();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The offset counts from this line to the ZUVO_PANIC call. Adding or removing a line between the
// two breaks the tests that compare the recorded location.
constexpr int kPanicLine = __LINE__ + 2;
void do_panic() {
  ZUVO_PANIC("boom");
}
void do_segv() { raise(SIGSEGV); }
[[noreturn]] void do_throw() { throw std::runtime_error("left uncaught"); }

}  // namespace

TEST_F(ShellLogging, AnUncaughtExceptionWritesTheRecordAndTheStandardReport) {
  // The folder is needed before the fork, because the child's redirected stderr is stored in it.
  fs::create_directories(dir_);
  const fs::path err = dir_ / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    install_crash_hook(dir_);
    // On a thread of its own, out of reach of the test runner's catch.
    std::thread(do_throw).join();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(slurp(dir_ / "crash.log").starts_with("# zuvo crash record\n"));
  const std::string report = slurp(err);
  EXPECT_NE(report.find("std::runtime_error"), std::string::npos) << report;
  EXPECT_NE(report.find("left uncaught"), std::string::npos) << report;
}

TEST_F(ShellLogging, CrashingChildLeavesTheFiveLineRecord) {
  // Nothing has created the folder at this point, so writing the record must also work when the
  // log folder does not exist yet.
  int status = crash_child(dir_, do_panic);
  int line = kPanicLine;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string text = slurp(dir_ / "crash.log");
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u) << text;
  EXPECT_EQ(got[0], "# zuvo crash record");
  EXPECT_EQ(got[1], "# version: 2026.12.9-nightly.t2153.g5f778dc");
  EXPECT_EQ(got[2], "# platform: linux");
  auto secs = std::stoull(got[3].substr(std::string("# at_epoch_seconds: ").size()));
  // The record's time was taken in the child, so it is allowed to differ from now by up to five
  // seconds.
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(time(nullptr)), 5.0);
  EXPECT_EQ(got[4], "# location: tests/desktop/shell/logging_test.cc:" + std::to_string(line));
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(read_crash_record_time(dir_), secs);
  EXPECT_FALSE(text.find("boom") != std::string::npos) << "no panic message in the record";
}

TEST_F(ShellLogging, FatalSignalAlsoWritesTheRecordAndASecondCrashOverwrites) {
  int status = crash_child(dir_, do_panic);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(slurp(dir_ / "crash.log").find("logging_test.cc:" + std::to_string(kPanicLine)),
            std::string::npos);
  status = crash_child(dir_, do_segv);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string text = slurp(dir_ / "crash.log");
  EXPECT_TRUE(text.starts_with("# zuvo crash record\n"));
  // A signal brings no source location, so the record says unknown:0. The first child's record
  // named a file and line, so this text also shows that it was replaced.
  EXPECT_NE(text.find("# location: unknown:0\n"), std::string::npos);
}

TEST(ShellIoFailure, Classes) {
  EXPECT_EQ(io_failure_name(io_failure_kind(std::make_error_code(std::errc::permission_denied))), "PermissionDenied");
  EXPECT_EQ(io_failure_name(io_failure_kind(std::make_error_code(std::errc::no_such_file_or_directory))), "NotFound");
  EXPECT_EQ(io_failure_name(io_failure_kind(std::make_error_code(std::errc::no_space_on_device))), "NoSpace");
  // An error without a class of its own is reported as Other.
  EXPECT_EQ(io_failure_name(io_failure_kind(std::make_error_code(std::errc::io_error))), "Other");
}
