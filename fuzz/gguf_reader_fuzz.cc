// fuzz-deps: zuvo_ml_models zuvo_ml_gguf
// The GGUF reader on arbitrary bytes: it fails or gives tensors that lie,
// aligned and apart, inside the input, and each one reads and builds; a
// Qwen2 file that builds runs one token.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ml/gguf/gguf.h"
#include "ml/models/qwen2.h"
#include "ml/quant/quant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::ml::gguf;
  auto file = read_bytes(std::span(data, size));
  if (!file) {
    if (file.error().stage.empty() || file.error().stage == "unknown") std::abort();
    return 0;
  }
  for (const TensorInfo& t : file->tensors) {
    if (t.offset > size || t.nbytes > size - t.offset) std::abort();
    if ((t.offset - file->data_offset) % file->alignment != 0) std::abort();
    auto bytes = file->tensor_bytes(t);
    if (!bytes || bytes->size() != t.nbytes) std::abort();
    if (t.dims.size() <= 2 && t.nbytes <= (1u << 20)) {
      auto q = read_quant_tensor(*file, t.name);
      if (q && q->rows > 0) {
        std::vector<float> row(static_cast<size_t>(q->cols)), x(static_cast<size_t>(q->cols), 1.0f);
        q->dequantize(0, row.data());
        (void)q->row_dot(0, x.data());
      }
    }
  }
  if (auto model = zuvo::ml::qwen2::Qwen2Model::from_gguf(*file, nullptr)) {
    const uint32_t token = 1;
    auto logits = model->forward(std::span(&token, 1), 0);
    if (logits && logits->size() != static_cast<size_t>(model->config().n_vocab)) std::abort();
  }
  return 0;
}
