// The OCR runtime module: the ONNX interpreter behind three C entries.
#include "core/plugins/attachments/ocr_module/ocr_module_abi.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "ml/onnx/model.h"
#include "ml/thread_pool.h"

namespace abi = zuvo::attachments::ocr_module;
namespace onnx = zuvo::ml::onnx;

namespace {

// One pool for every model of the process, made with the first load: every
// core, or as many threads as OPENBLAS_NUM_THREADS says when it is set (the
// products run on the pool's threads, OpenBLAS itself on one). Never
// destroyed: the engine loads on a worker at start, and a short run of the
// program may exit while that load or a later read is still under way.
zuvo::ml::ThreadPool& pool() {
  static auto& p = *new zuvo::ml::ThreadPool([] {
    const char* env = std::getenv("OPENBLAS_NUM_THREADS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? static_cast<size_t>(n) : size_t{0};
  }());
  return p;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* zuvo_ocr_model_load(const char* path, abi::DeliverText why,
                                                                              void* context) {
  try {
    auto model = onnx::load_model_file(path, &pool());
    if (model) return new onnx::Model(std::move(*model));
    why(context, model.error().message.data(), model.error().message.size());
  } catch (const std::exception& e) {
    const std::string m = e.what();
    why(context, m.data(), m.size());
  }
  return nullptr;
}

extern "C" __attribute__((visibility("default"))) int zuvo_ocr_model_run(const void* model, const int64_t* dims,
                                                                          std::size_t rank, const float* data,
                                                                          abi::DeliverTensor deliver, void* context) {
  try {
    zuvo::ml::Shape shape(dims, dims + rank);
    const int64_t n = zuvo::ml::element_count(shape);
    if (n < 0) return abi::kRunFailed;
    auto out = static_cast<const onnx::Model*>(model)->run(
        zuvo::ml::Tensor::from(std::move(shape), std::vector<float>(data, data + n)));
    if (!out) return abi::kRunFailed;
    deliver(context, out->shape().data(), out->rank(), out->data(), static_cast<std::size_t>(out->size()));
    return abi::kRunOk;
  } catch (const std::exception&) {
    return abi::kRunFailed;  // out of memory on a huge input, a shape beyond the limits
  }
}

extern "C" __attribute__((visibility("default"))) void zuvo_ocr_model_free(void* model) {
  delete static_cast<onnx::Model*>(model);
}
