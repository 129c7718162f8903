#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ml/onnx/model.h"

namespace zuvo::ml::onnx {
namespace {

namespace fs = std::filesystem;

struct Case {
  Shape dims;
  std::vector<float> data;
};

Case read_case(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head;
  std::getline(in, head);
  Case c;
  std::istringstream hs(head);
  for (int64_t d; hs >> d;) c.dims.push_back(d);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  c.data.resize(body.size() / sizeof(float));
  std::memcpy(c.data.data(), body.data(), c.data.size() * sizeof(float));
  return c;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Every operator kind on random weights and inputs, against onnxruntime.
TEST(OnnxInterpreter, RandomGraphsOfEachOperatorAgreeWithOnnxruntime) {
  const fs::path dir = fresh_dir("zuvo-onnx-graphs");
  const std::string src = ZUVO_SOURCE_DIR;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tests/ml/onnx/make_graphs.py " + dir.string() + " >/dev/null").c_str()), 0);
  const std::string cmd = "sh " + src + "/tests/oracles/run " + src + "/tests/oracles/onnx onnxruntime-node run_graphs.mjs " +
                          dir.string() + " > " + (dir / "oracle.log").string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream log_file(dir / "oracle.log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << log;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;

  ThreadPool pool(3);
  size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".onnx") continue;
    const std::string name = entry.path().stem().string();
    fs::path base = entry.path();
    auto model = load_model_file(base, &pool);
    ASSERT_TRUE(model) << name << ": " << model.error().message;
    const Case in = read_case(base.replace_extension(".in"));
    const Case want = read_case(base.replace_extension(".ort"));
    auto got = model->run(Tensor::from(in.dims, in.data));
    ASSERT_TRUE(got) << name << ": " << got.error().message;
    ASSERT_EQ(got->shape(), want.dims) << name;
    for (size_t i = 0; i < want.data.size(); ++i)
      ASSERT_NEAR(got->data()[i], want.data[i], 1e-4 * std::max(1.0f, std::fabs(want.data[i]))) << name << " at " << i;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
  fs::remove_all(dir);
}

::onnx::ModelProto one_node_model(const std::string& op) {
  ::onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(17);
  auto* g = m.mutable_graph();
  g->add_input()->set_name("x");
  g->add_output()->set_name("y");
  auto* n = g->add_node();
  n->set_op_type(op);
  n->set_name("n0");
  n->add_input("x");
  n->add_output("y");
  return m;
}

TEST(OnnxInterpreter, AMissingOperatorFailsTheLoadNamingIt) {
  const std::string bytes = one_node_model("GridSample").SerializeAsString();
  auto model = load_model_bytes(bytes, nullptr);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().kind, LoadErrorKind::UnsupportedOperator);
  EXPECT_NE(model.error().message.find("GridSample"), std::string::npos) << model.error().message;

  auto ok = load_model_bytes(one_node_model("Relu").SerializeAsString(), nullptr);
  ASSERT_TRUE(ok) << ok.error().message;
  auto y = ok->run(Tensor::from({3}, {-1.0f, 0.0f, 2.0f}));
  ASSERT_TRUE(y);
  EXPECT_EQ(std::vector<float>(y->values().begin(), y->values().end()), (std::vector<float>{0.0f, 0.0f, 2.0f}));
}

TEST(OnnxInterpreter, BrokenFilesAndRunsAreErrorsNotCrashes) {
  EXPECT_EQ(load_model_bytes("not a model at all", nullptr).error().kind, LoadErrorKind::Malformed);
  EXPECT_EQ(load_model_file("/nonexistent/det.onnx", nullptr).error().kind, LoadErrorKind::Unreadable);
  // Weights whose channels do not match the input fail the run.
  ::onnx::ModelProto m = one_node_model("Conv");
  auto* w = m.mutable_graph()->add_initializer();
  w->set_name("w");
  w->set_data_type(::onnx::TensorProto::FLOAT);
  for (int64_t d : {2, 5, 1, 1}) w->add_dims(d);
  for (int i = 0; i < 10; ++i) w->add_float_data(1.0f);
  m.mutable_graph()->mutable_node(0)->add_input("w");
  auto model = load_model_bytes(m.SerializeAsString(), nullptr);
  ASSERT_TRUE(model) << model.error().message;
  auto run = model->run(Tensor::zeros({1, 3, 4, 4}));
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message.find("Conv"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::ml::onnx
