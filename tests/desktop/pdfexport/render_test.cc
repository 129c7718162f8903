// The export protocol in the host with its recording window layer standing
// in for WebKit: the page's calls come from the "pdf-export" window as the
// real page makes them, the print writes a cairo document, and the vault
// lock is the real lock command.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/unlock/vault_writer.h"
#include "desktop/headless_driver.h"
#include "desktop/pdfexport/pdf_fixtures.h"
#include "desktop/plugins/pdf_export/export.h"
#include "desktop/shell/assemble.h"

namespace zuvo::desktop::pdf_export {
namespace {

namespace fs = std::filesystem;
const std::string kVault = "01890a5d-ac96-774b-bcce-b302099a8058";

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test gets its own root, app and session. The render blocks until the page signals, so a
// test runs it through start() on a second thread, plays the page itself, joins, and then looks at
// the result, the windows and what the printer recorded.
class PdfExportRender : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("pdf-render");
    fs::create_directories(root_ / "run");
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    out_ = root_ / "out";
    fs::create_directories(out_);
    headless_test::add_vault(root_, kVault, unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw"));
    auto layer = std::make_unique<HeadlessWindowLayer>();
    // Taken before the layer is moved into assemble_app; from then on this plain pointer is how
    // the fixture reaches it, and it owns nothing.
    windows_ = layer.get();
    // The recording layer is not shared across threads: the render's own
    // thread reads it here, the test only once the render has ended.
    windows_->printer = [this](const std::string& label, const std::string& path, WindowLayer::PrintDone done) {
      printed_labels_.push_back(label);
      // Copied by value: the window is gone by the time the render returns, so a pointer kept here
      // would have nothing left to show the test.
      if (const auto* w = windows_->find(label)) printed_window_ = *w;
      // With print_ empty the default below stands in for a good print. With it set, the test
      // decides what is written, whether done is called and what is returned.
      if (print_) return print_(path, std::move(done));
      // Three pages, which is what makes the stamped footer read "3/3" in the first test.
      pdf_test::write_file(path, pdf_test::cairo_pdf(3, 612, 792));
      done(WindowLayer::PrintOutcome::Printed);
      return true;
    };
    AppFolders folders;
    folders.app_data = root_ / "data" / "quvant.desktop";
    folders.local_data = root_ / "state" / "quvant.desktop";
    folders.resources = ZUVO_BIN_DIR;
    auto a = assemble_app(std::move(layer), folders, {"zuvo_desktop"});
    ASSERT_TRUE(a) << a.error();
    app_ = std::move(*a);
    // The same session object the commands use, so a test can shorten its timeouts and read its
    // phase directly.
    state_ = app_->state<PdfExportState>();
    ASSERT_TRUE(state_);
  }
  void TearDown() override {
    app_.reset();
    headless_test::remove_root(root_);
  }
  // Runs the command on the calling thread and returns its answer. The window name decides which
  // commands are admitted: the page's calls have to pass "pdf-export".
  CommandResult invoke(const std::string& cmd, Json args = Json::object(), const std::string& window = "main") {
    InvokeRequest req;
    req.identifier = "plugin:" + cmd;
    req.args = std::move(args);
    req.window = window;
    return app_->invoke(req);
  }
  Json render_args(const fs::path& target, bool overwrite = false, Json title = "Plan") {
    return {{"html", "<h1>Plan</h1><p>body</p>"}, {"title", title}, {"targetPath", target.string()}, {"overwrite", overwrite}};
  }
  // Starts a render on its own thread; `page` then plays the page's part.
  struct Running {
    std::thread thread;
    CommandResult result;
    // A failed ASSERT returns from the test early. Destroying a std::thread that is still joinable
    // would end the whole process, so the destructor waits for the render instead.
    ~Running() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Running> start(Json args) {
    auto r = std::make_unique<Running>();
    // args is copied because the caller's value may be gone while the thread runs. The raw pointer
    // stays good because Running lives on the heap and joins before it is freed. The thread writes
    // result, so result may be read after the join and not before.
    r->thread = std::thread([this, args, r = r.get()] { r->result = invoke("pdf-export|pdf_export_render", args); });
    return r;
  }
  // The window made and the render waiting for its page.
  bool wait_for_window() {
    // 2000 tries of 5 ms give the render about ten seconds to get there; after that the false
    // fails the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (state_->waiting()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static Json kind(const CommandResult& r) { return r ? Json("ok") : r.error()["kind"]; }

  fs::path root_, out_;
  HeadlessWindowLayer* windows_ = nullptr;
  std::unique_ptr<App> app_;
  std::shared_ptr<PdfExportState> state_;
  std::function<bool(const std::string&, WindowLayer::PrintDone)> print_;
  std::vector<std::string> printed_labels_;
  std::optional<HeadlessWindowLayer::Window> printed_window_;
};

TEST_F(PdfExportRender, PageFetchesSignalsAndTheFilePublishes) {
  const fs::path target = out_ / "Plan.pdf";
  EXPECT_EQ(kind(invoke("pdf-export|pdf_export_payload", {}, "pdf-export")), "PayloadMissing");
  EXPECT_EQ(kind(invoke("pdf-export|pdf_export_ready", {}, "pdf-export")), "PayloadMissing");
  auto run = start(render_args(target));
  // Without this wait the second export could win the race and be the one that is staged.
  ASSERT_TRUE(wait_for_window());
  // A second export meanwhile is refused at once.
  EXPECT_EQ(kind(invoke("pdf-export|pdf_export_render", render_args(out_ / "other.pdf"))), "ExportInProgress");
  // Fetched twice because a fetch does not use the payload up: the page may ask again and gets the
  // same html and title.
  for (int i = 0; i < 2; ++i) {
    auto payload = invoke("pdf-export|pdf_export_payload", {}, "pdf-export");
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(*payload, Json({{"html", "<h1>Plan</h1><p>body</p>"}, {"title", "Plan"}}));
  }
  // The page is kept to its two commands; the main window cannot play the page.
  EXPECT_FALSE(invoke("notes|note_list", {}, "pdf-export"));
  EXPECT_FALSE(invoke("pdf-export|pdf_export_render", render_args(out_ / "x.pdf"), "pdf-export"));
  EXPECT_FALSE(invoke("pdf-export|pdf_export_payload"));
  EXPECT_TRUE(invoke("pdf-export|pdf_export_ready", {}, "pdf-export"));
  run->thread.join();
  ASSERT_TRUE(run->result) << run->result.error();
  EXPECT_EQ(printed_labels_, std::vector<std::string>{"pdf-export"});
  ASSERT_TRUE(printed_window_);
  EXPECT_EQ(printed_window_->spec.url, "pdf-export.html");
  EXPECT_EQ(printed_window_->spec.title, "Zuvo");
  EXPECT_FALSE(printed_window_->visible);
  EXPECT_EQ(printed_window_->content_protected, std::optional<bool>(true));
  EXPECT_FALSE(windows_->has_window("pdf-export"));
  EXPECT_EQ(state_->phase(), SessionPhase::Idle);
  // The print is written beside the target under this name and must not be left over once the
  // target is published.
  EXPECT_FALSE(fs::exists(out_ / "Plan.pdf.capture-tmp"));
  EXPECT_FALSE(fs::exists(out_ / "other.pdf"));
  // Stamped: the footer is on the last page.
  pdf_test::write_file(root_ / "copy.pdf", pdf_test::read_file(target));
  ASSERT_EQ(std::system(("pdftotext " + target.string() + " " + (root_ / "t.txt").string()).c_str()), 0);
  std::ifstream in(root_ / "t.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("3/3"), std::string::npos) << text;
  EXPECT_NE(text.find("Plan"), std::string::npos) << text;
  // Stale signals after the teardown change nothing.
  EXPECT_EQ(kind(invoke("pdf-export|pdf_export_ready", {}, "pdf-export")), "PayloadMissing");
  EXPECT_EQ(kind(invoke("pdf-export|pdf_export_payload", {}, "pdf-export")), "PayloadMissing");
}

// These renders run on the test's own thread with nobody to play the page, so each has to be
// refused before the export would start waiting.
TEST_F(PdfExportRender, DestinationChecksComeFirst) {
  put(out_ / "exists.pdf", "mine");
  fs::create_directory(out_ / "folder.pdf");
  struct Case {
    Json args;
    const char* kind;
  };
  // In turn: a name with no folder, a folder that does not exist, a target that is itself a
  // folder, and a file already there. Overwrite is true for the third and still does not help
  // against a folder.
  const std::vector<Case> cases = {
      {render_args("bare.pdf"), "InvalidDestination"},
      {render_args(out_ / "missing" / "x.pdf"), "InvalidDestination"},
      {render_args(out_ / "folder.pdf", true), "InvalidDestination"},
      {render_args(out_ / "exists.pdf", false), "TargetAlreadyExists"},
  };
  for (const auto& c : cases) {
    auto r = invoke("pdf-export|pdf_export_render", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), Json({{"kind", c.kind}})) << c.args;
  }
  EXPECT_FALSE(windows_->has_window("pdf-export")) << "no window for a refused destination";
  EXPECT_EQ(state_->phase(), SessionPhase::Idle);
  EXPECT_EQ(read(out_ / "exists.pdf"), "mine");
}

TEST_F(PdfExportRender, PageThatNeverSignalsTimesOut) {
  // Set before start(), as the render thread reads it. The payload fetch below has to land inside
  // these 300 ms, since a finished export has no payload to give.
  state_->ready_timeout = std::chrono::milliseconds(300);
  auto run = start(render_args(out_ / "late.pdf", false, nullptr));
  ASSERT_TRUE(wait_for_window());
  // Fetching the payload is not a signal: the render still times out afterwards.
  auto payload = invoke("pdf-export|pdf_export_payload", {}, "pdf-export");
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["title"], nullptr);
  run->thread.join();
  EXPECT_EQ(run->result.error(), Json({{"kind", "RenderTimeout"}}));
  EXPECT_FALSE(windows_->has_window("pdf-export"));
  EXPECT_EQ(state_->phase(), SessionPhase::Idle);
  EXPECT_TRUE(printed_labels_.empty());
  EXPECT_FALSE(fs::exists(out_ / "late.pdf"));
}

TEST_F(PdfExportRender, VaultLockWhileWaitingEndsItThenTheNextOneWorks) {
  ASSERT_TRUE(invoke("vault-unlock|unlock", {{"vaultId", kVault}, {"password", "pw"}}));
  auto run = start(render_args(out_ / "locked.pdf"));
  ASSERT_TRUE(wait_for_window());
  ASSERT_TRUE(invoke("vault-unlock|lock", {{"vaultId", kVault}}));
  run->thread.join();
  // PayloadMissing and not RenderTimeout: the lock cut the wait short, it did not run out.
  EXPECT_EQ(run->result.error(), Json({{"kind", "PayloadMissing"}}));
  EXPECT_EQ(kind(invoke("pdf-export|pdf_export_payload", {}, "pdf-export")), "PayloadMissing");
  EXPECT_FALSE(windows_->has_window("pdf-export"));
  EXPECT_FALSE(fs::exists(out_ / "locked.pdf"));
  // The session is free again.
  auto next = start(render_args(out_ / "next.pdf"));
  ASSERT_TRUE(wait_for_window());
  EXPECT_TRUE(invoke("pdf-export|pdf_export_ready", {}, "pdf-export"));
  next->thread.join();
  EXPECT_TRUE(next->result) << next->result.error();
  EXPECT_TRUE(fs::exists(out_ / "next.pdf"));
}

TEST_F(PdfExportRender, CaptureOutcomes) {
  // Used up in full by the cases that accept the print and never call done, so it is kept short.
  state_->capture_timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string what;
    std::function<bool(const std::string&, WindowLayer::PrintDone)> print;
    Json error;
  };
  const std::vector<Case> cases = {
      {"refused", [](const std::string&, WindowLayer::PrintDone) { return false; },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "Dispatch"}}}}},
      {"unsupported", [](const std::string&, WindowLayer::PrintDone d) { d(WindowLayer::PrintOutcome::Unsupported); return true; },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "Unsupported"}}}}},
      {"failed after writing a part",
       [](const std::string& p, WindowLayer::PrintDone d) {
         put(p, "%PDF-1.4 partial");
         d(WindowLayer::PrintOutcome::Failed);
         return true;
       },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "NativePrintFailed"}}}}},
      {"never completes", [](const std::string&, WindowLayer::PrintDone) { return true; },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "Timeout"}}}}},
      {"dropped without a reply",
       [](const std::string&, WindowLayer::PrintDone d) {
         // The callback dies with this local, uncalled. The expected kind is the same Timeout as
         // when it is merely never called.
         WindowLayer::PrintDone gone = std::move(d);
         return true;
       },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "Timeout"}}}}},
      {"no file", [](const std::string&, WindowLayer::PrintDone d) { d(WindowLayer::PrintOutcome::Printed); return true; },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "OutputMissing"}}}}},
      {"not a PDF",
       [](const std::string& p, WindowLayer::PrintDone d) {
         // Printed is not taken at its word: a file too short to hold the PDF header counts as no
         // output, just like a missing one.
         put(p, "%PD");
         d(WindowLayer::PrintOutcome::Printed);
         return true;
       },
       {{"kind", "CaptureFailed"}, {"detail", {{"capture_failure_kind", "OutputMissing"}}}}},
  };
  const fs::path target = out_ / "Report.pdf";
  for (const auto& c : cases) {
    // A capture file some earlier run left behind never survives.
    put(out_ / "Report.pdf.capture-tmp", "stale");
    print_ = c.print;
    auto run = start(render_args(target));
    ASSERT_TRUE(wait_for_window()) << c.what;
    ASSERT_TRUE(invoke("pdf-export|pdf_export_ready", {}, "pdf-export")) << c.what;
    run->thread.join();
    ASSERT_FALSE(run->result) << c.what;
    EXPECT_EQ(run->result.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(out_ / "Report.pdf.capture-tmp")) << c.what;
    EXPECT_FALSE(fs::exists(target)) << c.what;
    EXPECT_EQ(state_->phase(), SessionPhase::Idle) << c.what;
  }
  // A PDF without pages cannot be stamped: published as printed.
  const auto no_pages = pdf_test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  // no_pages is captured by reference; run is declared after it and so is joined before it goes.
  print_ = [&](const std::string& p, WindowLayer::PrintDone d) {
    pdf_test::write_file(p, no_pages);
    d(WindowLayer::PrintOutcome::Printed);
    return true;
  };
  auto run = start(render_args(target));
  ASSERT_TRUE(wait_for_window());
  ASSERT_TRUE(invoke("pdf-export|pdf_export_ready", {}, "pdf-export"));
  run->thread.join();
  ASSERT_TRUE(run->result) << run->result.error();
  // Byte for byte as printed: a PDF that cannot be stamped costs the footer and not the export.
  EXPECT_EQ(pdf_test::read_file(target), no_pages);
}

// The session by itself, without app, window or second thread. The order of the steps matters, as
// each relies on the state the one before left.
TEST(PdfExportSession, PhasesAndNames) {
  PdfExportState s;
  EXPECT_FALSE(s.signal_ready());
  ASSERT_TRUE(s.stage_export("<p>x</p>", std::nullopt));
  EXPECT_EQ(s.stage_export("<p>y</p>", "t").error().kind, PdfExportErrorKind::ExportInProgress);
  EXPECT_EQ(s.staged_payload()->html, "<p>x</p>");
  // A signal before anyone waits still counts.
  EXPECT_TRUE(s.signal_ready());
  EXPECT_FALSE(s.signal_ready());
  // The deadline is already now, so it is the signal remembered from above that gives Ready.
  EXPECT_EQ(s.wait_ready(std::chrono::steady_clock::now()), PdfExportState::WaitOutcome::Ready);
  // Cancelling drops the payload at once but keeps the session taken; clear_export is what frees
  // it.
  s.cancel_export();
  EXPECT_EQ(s.phase(), SessionPhase::Cancelled);
  EXPECT_FALSE(s.staged_payload());
  EXPECT_FALSE(s.stage_export("<p>z</p>", std::nullopt)) << "refused until the cancelled export tears down";
  s.clear_export();
  // With nothing staged a cancel has no effect; were it to leave Cancelled behind, the next export
  // would be refused.
  s.cancel_export();
  EXPECT_EQ(s.phase(), SessionPhase::Idle);
  // The suffix goes after the whole name, extension included, which keeps the capture in the
  // target's folder.
  EXPECT_EQ(capture_path_for("/tmp/Note.pdf"), fs::path("/tmp/Note.pdf.capture-tmp"));
  EXPECT_EQ(capture_path_for("/tmp/Note"), fs::path("/tmp/Note.capture-tmp"));
  EXPECT_EQ(pdf_export_error_json({PdfExportErrorKind::Io, {}, IoFailureKind::NoSpace}),
            Json({{"kind", "Io"}, {"detail", {{"io_error_kind", "NoSpace"}}}}));
}

}  // namespace
}  // namespace zuvo::desktop::pdf_export
