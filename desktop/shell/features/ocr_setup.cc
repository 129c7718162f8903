// The OCR engine cell, set once at start by the attachments plug-in.
#include <mutex>

#include "desktop/shell/shell.h"

namespace zuvo::desktop {
namespace {

struct OcrCell {
  std::mutex mutex;  // held while the first load runs, so later callers wait for it
  bool initialised = false;
  std::shared_ptr<OcrEngine> engine;
  OcrEngineLoader loader = nullptr;
};

OcrCell& cell() {
  static OcrCell c;
  return c;
}

}  // namespace

void set_ocr_engine_loader(OcrEngineLoader loader) {
  std::lock_guard lock(cell().mutex);
  cell().loader = loader;
}

bool ocr_setup_step(const std::filesystem::path& model_dir) {
  OcrCell& c = cell();
  std::lock_guard lock(c.mutex);
  if (!c.initialised) {
    // No loader in this build means no engine; a failed load is not retried.
    if (c.loader) c.engine = c.loader(model_dir);
    c.initialised = true;
  }
  return c.engine != nullptr;
}

std::shared_ptr<OcrEngine> ocr_engine() {
  std::lock_guard lock(cell().mutex);
  return cell().engine;
}

void reset_ocr_cell_for_testing() {
  std::lock_guard lock(cell().mutex);
  cell().initialised = false;
  cell().engine.reset();
}

Result<void, std::string> attachments_plugin_setup(App& app) {
  bool present = false;
  if (app.folders().resources) present = ocr_setup_step(*app.folders().resources / "models" / "ocr");
  if (!present)
    log_event(LogLevel::Info, "zuvo_desktop_lib::plugins::attachments",
              "OCR weights unavailable; image attachments will not be indexed");
  return {};
}

}  // namespace zuvo::desktop
