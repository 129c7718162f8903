// An interpreter of ONNX graphs with f32 activations: reads "<model>.onnx"
// (protobuf, initializers stored inline), checks that every operator is one
// it runs, and runs the graph on one input tensor to its first output.
//
//   auto model = ml::onnx::load_model_file("det.onnx", pool);
//   if (!model) ... model.error().message names the missing operator (kind Unsupported)
//   auto out = model->run(input);   // ml::Result<ml::Tensor>, its message naming the node
//
// A model is read-only once loaded: `run` may be called from several threads
// at once, each call with its own buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ml/result.h"
#include "ml/tensor.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::onnx {

struct Graph;  // the parsed nodes and initializers

class Model {
 public:
  Model(std::shared_ptr<const Graph> graph, ThreadPool* pool);
  // Never throws: a model asking for too much or a bad shape is an error of kind Failed.
  Result<Tensor> run(const Tensor& input) const;
  const std::string& input_name() const;

 private:
  Result<Tensor> run_checked(const Tensor& input) const;
  std::shared_ptr<const Graph> graph_;
  ThreadPool* pool_;
};

// The operators this interpreter runs, by ONNX name.
const std::vector<std::string_view>& supported_operators();

// `pool` (may be null: one thread) must outlive the model.
Result<Model> load_model_bytes(std::string_view bytes, ThreadPool* pool);
Result<Model> load_model_file(const std::filesystem::path& path, ThreadPool* pool);

}  // namespace zuvo::ml::onnx
