// Plain files through zuvo_headless: opened from the start-up arguments and
// from a second launch, the gate switching opening on and off, the dialogs,
// conflicts with another process, CRLF files, and a kill during a write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/headless_driver.h"
#include "protocol/hex.h"

namespace zuvo::headless_test {
namespace {

// Runs zuvo_headless as a real child process and checks what its plain-file commands answer and
// what ends up on disk. Files reach the host by start-up argument, confirmed path or second
// launch, then wait in a queue that plain_file_take_unclaimed empties. Taking one yields a handle,
// LF text and a base hash, which later writes must send back as expectedBase. The helpers read and
// write raw bytes, so the tests can tell CRLF on disk from LF in an answer and can play another
// process changing a file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Truncates and rewrites the file in place. The stream closes on return, so the bytes are in the
// file before the next command is sent.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Hashes the bytes exactly as given. To match a baseHash, pass the text as it is on disk, with its
// CRLF, not the LF text from an answer.
std::string sha(std::string_view s) {
  return sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Gives each test its own root, so a gate setting or an opened file can't carry over to the next
// test. The Markdown files sit in files_, apart from the host's own folders under the same root.
class PlainFileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_root("plain-host");
    files_ = root_ / "files";
    fs::create_directories(files_);
  }
  void TearDown() override { remove_root(root_); }
  fs::path root_, files_;
};

TEST_F(PlainFileHost, StartupArgumentsOpenTheFirstMarkdownFile) {
  put(files_ / "a.txt", "text");
  put(files_ / "b.md", "# B\r\nline\r\n");
  put(files_ / "c.md", "c");
  // Both calls go to one run of the host, because the second one checks what the first left in the
  // queue. Of the four arguments, the flag and a.txt are passed over, b.md is opened, and c.md is
  // ignored since one file was already found.
  auto out = run_lines(root_, {call("plain-file|plain_file_take_unclaimed").dump(),
                               call("plain-file|plain_file_take_unclaimed").dump()},
                       "", "--flag " + (files_ / "a.txt").string() + " " + (files_ / "b.md").string() + " " +
                               (files_ / "c.md").string());
  json first = answers_of(out)[0];
  ASSERT_TRUE(first.contains("ok")) << first;
  ASSERT_EQ(first["ok"].size(), 1u) << first;
  EXPECT_EQ(first["ok"][0]["handle"], 1);
  EXPECT_EQ(first["ok"][0]["name"], "b.md");
  EXPECT_EQ(first["ok"][0]["content"], "# B\nline\n");
  // The hash covers the 11 bytes on disk, not the 9 bytes of content, so a client can't compute it
  // from the text it was given.
  EXPECT_EQ(first["ok"][0]["baseHash"], sha("# B\r\nline\r\n"));
  // The first call claimed b.md, so the queue is now empty; that is an empty array, not an error.
  EXPECT_EQ(answers_of(out)[1]["ok"], json::array());
}

TEST_F(PlainFileHost, GateSwitchesOpeningOnAndOff) {
  put(files_ / "n.md", "n");
  const std::string path = (files_ / "n.md").string();
  const std::string url = "file://" + path;
  // The answers come back in call order, and the checks below pick them by index: 0 to 5 run up to
  // and including the closed gate, 6 opens it again, 7 to 11 run with it open.
  auto answers = run_calls(
      root_, {call("plain-file|gate_get"), call("plain-file|gate_set", {{"enabled", false}}),
              call("plain-file|gate_get"), call("plain-file|plain_file_resolve_path", {{"path", path}}),
              call("plain-file|plain_file_open_confirmed", {{"path", path}}), call("plain-file|plain_file_open_dialog"),
              call("plain-file|gate_set", {{"enabled", true}}),
              call("plain-file|plain_file_resolve_path", {{"path", url}}),
              call("plain-file|plain_file_resolve_path", {{"path", (files_ / "x.txt").string()}}),
              call("plain-file|plain_file_resolve_path", {{"path", (files_ / "missing.md").string()}}),
              call("plain-file|plain_file_open_confirmed", {{"path", url}}),
              call("plain-file|plain_file_take_unclaimed")});
  ASSERT_EQ(answers.size(), 12u);
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[2]["ok"], false);
  // With the gate off, resolving, opening and the dialog are all refused with the same error,
  // although n.md exists and has a good extension.
  for (int i : {3, 4, 5}) EXPECT_EQ(answers[i]["error"], json({{"kind", "gate_off"}})) << i;
  EXPECT_EQ(slurp(root_ / "data" / "quvant.desktop" / "plain-file.json"), R"({"enabled":true})");
  EXPECT_EQ(answers[7]["ok"], fs::canonical(path).string());
  // x.txt was never created, so this also shows that the extension is judged before the file is
  // looked for.
  EXPECT_EQ(answers[8]["error"]["kind"], "unsupported_extension");
  EXPECT_EQ(answers[9]["error"]["kind"], "not_a_file");
  // A confirmed open answers null. The file itself arrives through the queue, which the next call
  // reads.
  EXPECT_EQ(answers[10]["ok"], nullptr);
  ASSERT_EQ(answers[11]["ok"].size(), 1u);
  EXPECT_EQ(answers[11]["ok"][0]["name"], "n.md");
}

// The gate guards opening, not files already open: a handle taken before it closes can still read,
// write and save copies. One process runs through the whole test, so each step depends on the file
// and base left by the one before.
TEST_F(PlainFileHost, HandlesStayUsableWhenTheGateCloses) {
  put(files_ / "n.md", "one\r\ntwo\r\n");
  HeadlessProcess p(root_, {}, {(files_ / "n.md").string()});
  json opened = p.call("plain-file|plain_file_take_unclaimed");
  ASSERT_EQ(opened["ok"].size(), 1u) << opened;
  const std::uint64_t handle = opened["ok"][0]["handle"];
  const std::string base = opened["ok"][0]["baseHash"];
  ASSERT_EQ(p.call("plain-file|gate_set", {{"enabled", false}})["ok"], nullptr);
  // CRLF kept through a write; the answer is the next base.
  json w = p.call("plain-file|plain_file_write", {{"handle", handle}, {"content", "one\nthree\n"}, {"expectedBase", base}});
  ASSERT_TRUE(w.contains("ok")) << w;
  // The client sent LF text; the host put the CRLF back because the file had it when it was
  // opened.
  EXPECT_EQ(slurp(files_ / "n.md"), "one\r\nthree\r\n");
  EXPECT_EQ(w["ok"], sha("one\r\nthree\r\n"));
  // Another process changes the file: the next write is a conflict and
  // changes nothing; a read gives the new text and base.
  put(files_ / "n.md", "theirs\r\n");
  // The base from the last write was right until put() changed the file, so it is the changed
  // bytes that cause the conflict here.
  json c = p.call("plain-file|plain_file_write", {{"handle", handle}, {"content", "mine\n"}, {"expectedBase", w["ok"]}});
  EXPECT_EQ(c["error"], json({{"kind", "conflict"}}));
  EXPECT_EQ(slurp(files_ / "n.md"), "theirs\r\n");
  json r = p.call("plain-file|plain_file_read", {{"handle", handle}});
  EXPECT_EQ(r["ok"], json({{"content", "theirs\n"}, {"baseHash", sha("theirs\r\n")}}));
  // Save a copy through the dialog; the handle keeps its own file.
  json shown = p.send({{"driver", "dialog"}, {"answers", {(files_ / "copy.md").string()}}});
  // The queued path is what the next dialog will answer, so this must come before the save_copy
  // call.
  ASSERT_TRUE(shown.contains("ok")) << shown;
  json copy = p.call("plain-file|plain_file_save_copy", {{"handle", handle}, {"content", "copied\n"}});
  EXPECT_EQ(copy["ok"], "copy.md");
  // The copy gets CRLF because the handle's last reading, "theirs\r\n", had it.
  EXPECT_EQ(slurp(files_ / "copy.md"), "copied\r\n");
  // This does two jobs: the answer lists the dialog shown for the copy, and the empty list leaves
  // the later dialogs with no path, so they count as cancelled.
  shown = p.send({{"driver", "dialog"}, {"answers", json::array()}});
  ASSERT_EQ(shown["ok"].size(), 1u);
  EXPECT_EQ(shown["ok"][0]["save"], true);
  EXPECT_EQ(shown["ok"][0]["defaultPath"], "n.md");
  EXPECT_EQ(shown["ok"][0]["filters"], json::parse(R"([{"name":"Markdown","extensions":["md","markdown"]}])"));
  // Uses the base from the read after the conflict. It still holds because saving the copy did not
  // touch n.md.
  json again = p.call("plain-file|plain_file_write",
                      {{"handle", handle}, {"content", "mine\n"}, {"expectedBase", r["ok"]["baseHash"]}});
  EXPECT_TRUE(again.contains("ok")) << again;
  EXPECT_EQ(slurp(files_ / "n.md"), "mine\r\n");
  // Cancelled dialogs answer null; the open dialog is refused while the gate is off.
  EXPECT_EQ(p.call("plain-file|plain_file_save_copy", {{"handle", handle}, {"content", "x"}})["ok"], nullptr);
  EXPECT_EQ(p.call("plain-file|plain_file_open_dialog")["error"]["kind"], "gate_off");
  ASSERT_EQ(p.call("plain-file|gate_set", {{"enabled", true}})["ok"], nullptr);
  EXPECT_EQ(p.call("plain-file|plain_file_open_dialog")["ok"], nullptr);
  // A cancelled open dialog puts nothing in the queue.
  EXPECT_EQ(p.call("plain-file|plain_file_take_unclaimed")["ok"], json::array());
  // Closing twice is fine; afterwards the handle is unknown.
  EXPECT_EQ(p.call("plain-file|plain_file_close", {{"handle", handle}})["ok"], nullptr);
  EXPECT_EQ(p.call("plain-file|plain_file_close", {{"handle", handle}})["ok"], nullptr);
  EXPECT_EQ(p.call("plain-file|plain_file_read", {{"handle", handle}})["error"], json({{"kind", "unknown_handle"}}));
  // A negative handle is turned down with a plain string, not with an object that has a kind, so
  // clients must expect both shapes of error.
  EXPECT_TRUE(p.call("plain-file|plain_file_read", {{"handle", -1}})["error"].is_string());
}

// A file's lone carriage returns are its own bytes: the text read shows them,
// and saving that text unchanged gives the file back byte for byte.
TEST_F(PlainFileHost, ASaveOfUnchangedTextKeepsLoneCarriageReturns) {
  struct Case {
    std::string name, raw, text;
  };
  // The first file is CRLF because every LF in it follows a CR; the lone CR in "two\rthree"
  // doesn't count. The second has a bare LF, so it is written back with LF. The third has no LF at
  // all, so there is nothing to convert either way.
  const std::vector<Case> cases{{"crlf.md", "one\r\ntwo\rthree\r\n", "one\ntwo\rthree\n"},
                                {"lf.md", "a\rb\nc\n", "a\rb\nc\n"},
                                {"cr.md", "old\rmac\r", "old\rmac\r"}};
  HeadlessProcess p(root_);
  for (const Case& c : cases) {
    put(files_ / c.name, c.raw);
    ASSERT_EQ(p.call("plain-file|plain_file_open_confirmed", {{"path", (files_ / c.name).string()}})["ok"], nullptr);
    json opened = p.call("plain-file|plain_file_take_unclaimed");
    // One entry per round, since the round before took its own file out of the queue.
    ASSERT_EQ(opened["ok"].size(), 1u) << opened;
    const std::uint64_t handle = opened["ok"][0]["handle"];
    json r = p.call("plain-file|plain_file_read", {{"handle", handle}});
    EXPECT_EQ(r["ok"], json({{"content", c.text}, {"baseHash", sha(c.raw)}})) << c.name;
    json w = p.call("plain-file|plain_file_write",
                    {{"handle", handle}, {"content", r["ok"]["content"]}, {"expectedBase", r["ok"]["baseHash"]}});
    // The same bytes give the same hash, so the base after the save equals the base before it.
    EXPECT_EQ(w["ok"], sha(c.raw)) << c.name << w;
    EXPECT_EQ(slurp(files_ / c.name), c.raw) << c.name;
  }
}

TEST_F(PlainFileHost, SecondLaunchHandsItsFilesOver) {
  put(files_ / "later.md", "later");
  HeadlessProcess first(root_);
  // Waiting for this answer makes sure the first process is up before the second starts, and that
  // its queue is empty.
  ASSERT_EQ(first.call("plain-file|plain_file_take_unclaimed")["ok"], json::array());
  // The second launch names the file relative to its own folder.
  fs::create_directories(files_ / "elsewhere");
  // Both launches share the same home, data, state and runtime folders. The cd matters: "later.md"
  // must be resolved against the second launch's folder, as the first process was not started
  // there.
  const std::string cmd = "cd " + files_.string() + " && HOME=" + root_.string() + " XDG_DATA_HOME=" +
                          (root_ / "data").string() + " XDG_STATE_HOME=" + (root_ / "state").string() +
                          " XDG_RUNTIME_DIR=" + (root_ / "run").string() + " " + ZUVO_BIN_DIR +
                          "/zuvo_headless later.md < /dev/null > /dev/null 2>&1";
  // system() returns when the second launch has ended, so it must hand its file over and exit with
  // 0 instead of staying open.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  json events = first.events("plain-file:opened");
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["window"], "main");
  EXPECT_EQ(events[0]["payload"]["name"], "later.md");
  EXPECT_EQ(events[0]["payload"]["content"], "later");
  json taken = first.call("plain-file|plain_file_take_unclaimed");
  ASSERT_EQ(taken["ok"].size(), 1u);
  // The event does not claim the file. It stays queued under the same handle, so a window that
  // missed the event can still pick it up.
  EXPECT_EQ(taken["ok"][0]["handle"], events[0]["payload"]["handle"]);
}

// A kill -9 while a write runs leaves the old or the new file, never a mix.
TEST_F(PlainFileHost, KillDuringWriteLeavesOldOrNew) {
  // 4 MiB of one letter against 48 MiB of another: a cut-off or mixed file differs from both. The
  // large text gives the kill time to land during the write.
  const std::string old_text(4 << 20, 'o');
  const std::string new_text(48 << 20, 'n');
  for (int delay_ms : {0, 20, 80}) {
    // Put back every round, because the round before may have got as far as the new text.
    put(files_ / "big.md", old_text);
    HeadlessProcess p(root_, {}, {(files_ / "big.md").string()});
    json opened = p.call("plain-file|plain_file_take_unclaimed");
    ASSERT_EQ(opened["ok"].size(), 1u) << opened;
    // Posted without waiting for an answer, so that the kill can come while the write is running.
    p.post(call("plain-file|plain_file_write", {{"handle", opened["ok"][0]["handle"]},
                                               {"content", new_text},
                                               {"expectedBase", opened["ok"][0]["baseHash"]}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(p.pid(), SIGKILL), 0);
    p.finish();
    const std::string now = slurp(files_ / "big.md");
    // Compared inside EXPECT_TRUE with the size as message, so a failure doesn't print megabytes
    // of text.
    EXPECT_TRUE(now == old_text || now == new_text) << "after " << delay_ms << " ms: " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace zuvo::headless_test
