// fuzz-deps: zuvo_ml_onnx
// Model files from outside: whatever the bytes, loading either gives a model
// or a load error. A model that loads is run once on a small image, where a
// bad shape or attribute must be a run error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ml/onnx/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto model = zuvo::ml::onnx::load_model_bytes(bytes, nullptr);
  if (!model) {
    if (model.error().message.empty()) std::abort();
    return 0;
  }
  (void)model->run(zuvo::ml::Tensor::filled({1, 3, 8, 16}, 0.5f));
  return 0;
}
