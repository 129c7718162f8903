// Models whose every operator stays within its own bound but that still ask
// too much: 64 products of two 4096 x 4096 matrices, and convolutions with
// weights of no output channel.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <filesystem>
#include <string>

#include "ml/onnx/model.h"

namespace zuvo::ml::onnx {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(ZUVO_SOURCE_DIR) / "fuzz" / "corpus" / "onnx_model_fuzz";
const fs::path kOcrModels = fs::path(ZUVO_BIN_DIR) / "models" / "ocr";

TEST(OnnxRunBounds, ARunOfManyOperatorsEachWithinItsBoundEndsAtTheRunsBound) {
  ThreadPool pool(3);
  auto heavy = load_model_file(kCorpus / "onnx_matmul_cap_x64.onnx", &pool);
  ASSERT_TRUE(heavy) << heavy.error().message;
  auto out = heavy->run(Tensor::filled({1, 3, 8, 16}, 0.5f));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Failed);
  EXPECT_NE(out.error().message.find("the run would do too much work"), std::string::npos) << out.error().message;

  // The OCR models the program ships run on the largest inputs the pipeline
  // gives them: the detector's 960 x 960, the recogniser's widest line.
  struct Shipped {
    const char* file;
    Shape input;
  } shipped[] = {{"ppocrv5-mobile-det.onnx", {1, 3, 960, 960}},
                 {"ppocrv5-mobile-rec.onnx", {1, 3, 48, 2400}},
                 {"ppocrv5-cls.onnx", {1, 3, 48, 192}}};
  for (const Shipped& s : shipped) {
    SCOPED_TRACE(s.file);
    auto model = load_model_file(kOcrModels / s.file, &pool);
    ASSERT_TRUE(model) << model.error().message;
    auto y = model->run(Tensor::filled(s.input, 0.25f));
    EXPECT_TRUE(y) << y.error().message;
  }
}

::onnx::ModelProto conv_model(std::initializer_list<int64_t> weight_dims) {
  ::onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(17);
  auto* g = m.mutable_graph();
  g->add_input()->set_name("x");
  g->add_output()->set_name("y");
  auto* w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(::onnx::TensorProto::FLOAT);
  int64_t n = 1;
  for (int64_t d : weight_dims) {
    w->add_dims(d);
    n *= d;
  }
  for (int64_t i = 0; i < n; ++i) w->add_float_data(1.0f);
  for (const char* op : {"Conv", "Relu"}) {
    auto* node = g->add_node();
    node->set_op_type(op);
    node->set_name(std::string(op) == "Conv" ? "conv" : "relu");
    node->add_input(std::string(op) == "Conv" ? "x" : "c");
    if (std::string(op) == "Conv") node->add_input("w");
    node->add_output(std::string(op) == "Conv" ? "c" : "y");
  }
  return m;
}

TEST(OnnxRunBounds, ConvolutionWeightsWithoutOutputChannelsAreRefused) {
  // Weights in the file: refused at load.
  auto none = load_model_bytes(conv_model({0, 3, 1, 1}).SerializeAsString(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::Malformed);
  EXPECT_NE(none.error().message.find("conv"), std::string::npos) << none.error().message;
  auto some = load_model_bytes(conv_model({2, 3, 1, 1}).SerializeAsString(), nullptr);
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_TRUE(some->run(Tensor::filled({1, 3, 8, 16}, 0.5f)));

  // Weights made by the graph from its input: refused by the run.
  auto made = load_model_file(kCorpus / "onnx_conv_zero_out_channels.onnx", nullptr);
  ASSERT_TRUE(made) << made.error().message;
  auto out = made->run(Tensor::filled({1, 3, 8, 16}, 0.5f));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("no output channels"), std::string::npos) << out.error().message;
}

}  // namespace
}  // namespace zuvo::ml::onnx
