// The build installs the OCR models beside the programs, so every program a
// test starts would load them at its start. The suites read images only with
// the models they name (ZUVO_TEST_OCR_MODELS); a test about the shipped
// models asks for the program's own folder with an empty value.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kWithoutShippedModels =
    ::setenv("ZUVO_TEST_OCR_MODELS", "/nonexistent/zuvo-test-no-ocr-models", 0) == 0;

}  // namespace
