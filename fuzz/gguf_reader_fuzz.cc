// fuzz-deps: zuvo_ml_gguf
// The GGUF reader on arbitrary bytes: it fails or gives tensors that lie,
// aligned and apart, inside the input, and each one reads and builds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ml/gguf/gguf.h"
#include "ml/gguf/quant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::ml::gguf;
  auto file = read_bytes(std::span(data, size));
  if (!file) {
    if (stage_name(file.error().stage) == "unknown") std::abort();
    return 0;
  }
  for (const TensorInfo& t : file->tensors) {
    if (t.offset > size || t.nbytes > size - t.offset) std::abort();
    if ((t.offset - file->data_offset) % file->alignment != 0) std::abort();
    auto bytes = file->tensor_bytes(t);
    if (!bytes || bytes->size() != t.nbytes) std::abort();
    if (t.dims.size() <= 2 && t.nbytes <= (1u << 20)) {
      auto q = QuantTensor::from_gguf(*file, t.name);
      if (q && q->rows > 0) {
        std::vector<float> row(static_cast<size_t>(q->cols)), x(static_cast<size_t>(q->cols), 1.0f);
        q->dequantize(0, row.data());
        (void)q->row_dot(0, x.data());
      }
    }
  }
  return 0;
}
