// The OCR engine's load at start: core's engine cell, filled on a background
// worker from the models folder below the resource folder.
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/plugins/attachments/ocr.h"
#include "core/task.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {
namespace {

// Fills core's OCR engine cell through a loader function that can be replaced. Setup picks the
// models folder and either settles the cell at once, when there is no folder, or submits a LoadJob
// so that start does not wait for the models. Both ways go through ocr_setup_step, and ocr_engine
// reads the cell. The step takes the loader when it begins, so a replacement must be set before
// that.
constexpr std::string_view kTarget = "zuvo_desktop_lib::plugins::attachments";

// A failed load is logged and becomes null; the error goes no further.
std::shared_ptr<const attachments::OcrEngine> load_from_folder(const std::filesystem::path& model_dir) {
  auto engine = attachments::load_ocr_engine(model_dir);
  if (engine) return *engine;
  log_event(LogLevel::Info, kTarget,
            {{"message", "OCR engine not loaded"}, {"error", attachments::ocr_load_error_name(engine.error().code)},
             {"detail", engine.error().detail}});
  return nullptr;
}

std::mutex g_loader_mutex;
OcrEngineLoader g_loader = load_from_folder;

OcrEngineLoader current_loader() {
  // The lock covers only the copying of the pointer, so a slow load never blocks
  // set_ocr_engine_loader.
  std::lock_guard lock(g_loader_mutex);
  return g_loader;
}

std::filesystem::path models_folder(const App& app) {
#ifdef ZUVO_TEST_HOOKS
  // Tests point the program at generated models without touching its folder.
  if (const char* dir = std::getenv("ZUVO_TEST_OCR_MODELS"); dir && *dir) return dir;
#endif
  // An empty path stands for "no folder" and is what the setup tests for.
  if (!app.folders().resources) return {};
  return *app.folders().resources / "models" / "ocr";
}

class LoadJob final : public PoolJob {
 public:
  explicit LoadJob(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void run() noexcept override {
    if (!ocr_setup_step(dir_))
      log_event(LogLevel::Info, kTarget, "OCR weights unavailable; image attachments will not be indexed");
  }
  // Nothing to undo: the job holds only its path.
  void cancel() noexcept override {}

 private:
  std::filesystem::path dir_;
};

}  // namespace

void set_ocr_engine_loader(OcrEngineLoader loader) {
  std::lock_guard lock(g_loader_mutex);
  g_loader = loader;
}

bool ocr_setup_step(const std::filesystem::path& model_dir) {
  const OcrEngineLoader loader = current_loader();
  return attachments::initialise_ocr_engine_cell(
      [&]() -> std::shared_ptr<const attachments::OcrEngine> { return loader ? loader(model_dir) : nullptr; });
}

std::shared_ptr<const attachments::OcrEngine> ocr_engine() { return attachments::ocr_state_if_ready(); }

void reset_ocr_cell_for_testing() { attachments::reset_ocr_engine_cell_for_testing(); }

// Succeeds on both paths, so a missing engine does not fail the start.
Result<void, std::string> attachments_plugin_setup(App& app) {
  const std::filesystem::path dir = models_folder(app);
  if (dir.empty()) {
    (void)ocr_setup_step(dir);  // nothing to load from: settled without an engine
    log_event(LogLevel::Info, kTarget, "OCR weights unavailable; image attachments will not be indexed");
    return {};
  }
  background_pool().submit(std::make_unique<LoadJob>(dir));
  return {};
}

}  // namespace zuvo::desktop
