// The entries of the OCR runtime module ("zuvo_ocr_runtime.so", in the
// program's own folder). The module carries the ONNX interpreter with
// OpenBLAS and protobuf, so a start of the program never loads them; the
// engine's load opens it off the start path. The program and the module are
// built apart: the values are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvo::attachments::ocr_module {

inline constexpr const char* kOcrModuleFile = "zuvo_ocr_runtime.so";
inline constexpr const char* kLoadName = "zuvo_ocr_model_load";
inline constexpr const char* kRunName = "zuvo_ocr_model_run";
inline constexpr const char* kFreeName = "zuvo_ocr_model_free";

using DeliverText = void (*)(void* context, const char* text, std::size_t size);
using DeliverTensor = void (*)(void* context, const int64_t* dims, std::size_t rank, const float* data,
                               std::size_t count);

// Loads the model file at `path` (NUL-terminated); null on failure, with the
// reason (naming a missing operator) handed to `why`.
using LoadFn = void* (*)(const char* path, DeliverText why, void* context);
enum RunStatus : int { kRunOk = 0, kRunFailed = 1 };
// Runs the model on one f32 tensor; the first output goes to `deliver`
// before the call returns. Safe on several threads at once.
using RunFn = int (*)(const void* model, const int64_t* dims, std::size_t rank, const float* data,
                      DeliverTensor deliver, void* context);
using FreeFn = void (*)(void* model);

}  // namespace zuvo::attachments::ocr_module
