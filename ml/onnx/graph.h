// The interpreter's inside: values (f32 or int64 tensors), nodes with their
// attributes, and the operator table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ml/tensor.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::onnx {

// Shape arithmetic in graphs runs on int64 tensors; everything else is f32.
struct Value {
  bool integer = false;
  Tensor f;                   // when !integer
  Shape ishape;               // when integer
  std::vector<int64_t> ints;  // when integer

  const Shape& shape() const { return integer ? ishape : f.shape(); }
  int64_t count() const { return element_count(shape()); }
  static Value of_ints(Shape shape, std::vector<int64_t> v) {
    Value out;
    out.integer = true;
    out.ishape = std::move(shape);
    out.ints = std::move(v);
    return out;
  }
  static Value of_floats(Tensor t) {
    Value out;
    out.f = std::move(t);
    return out;
  }
};

struct Attribute {
  std::optional<int64_t> i;
  std::optional<float> f;
  std::optional<std::string> s;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::optional<Value> t;
};

// One element-wise node folded into the node before it: the same
// arithmetic, in the same order, on each element.
struct PointwiseStep {
  enum class Kind {
    Mul,           // x * a
    Add,           // x + a
    Sub,           // x - a
    SubFrom,       // a - x
    Div,           // x / a
    DivInto,       // a / x
    Clip,          // min(max(x, a), b)
    Relu,
    HardSwish,
    HardSigmoid,   // alpha a, beta b
    Sigmoid,
    ShiftClipMul,  // x * min(max(x + a, b), c): a hard swish spelt out before its division
    ChannelAdd,    // x + scale[channel]
    BatchNorm,     // x * scale[channel] + shift[channel]
  };
  Kind kind;
  float a = 0.0f, b = 0.0f, c = 0.0f;
  std::vector<float> scale = {}, shift = {};  // by output channel
};

struct Node {
  std::string op;
  std::string name;
  std::vector<int> inputs;   // value slots; -1 for an omitted optional input
  std::vector<int> outputs;  // value slots
  std::map<std::string, Attribute, std::less<>> attrs;
  // The element-wise nodes that followed a convolution (or a transposed
  // one) and read only its output, run on that output as it is made (those
  // nodes are gone).
  std::vector<PointwiseStep> fused;

  int64_t attr_i(std::string_view key, int64_t def) const;
  float attr_f(std::string_view key, float def) const;
  std::string attr_s(std::string_view key, std::string def) const;
  const std::vector<int64_t>* attr_ints(std::string_view key) const;
};

struct Graph {
  int64_t opset = 13;
  std::vector<Node> nodes;
  size_t slot_count = 0;
  std::vector<std::optional<Value>> constants;  // by slot: initializers and constants
  std::vector<size_t> last_use;                 // by slot: the last node reading it
  std::vector<bool> read;                       // by slot: some node reads it
  int input_slot = -1;
  int output_slot = -1;
  std::string input_name;
};

// The multiply-adds and loop steps one run may take in all, its operators
// each within their own bound: as much as one product at its bound, over ten
// times what an OCR model does on the largest input the pipeline gives it
// (about 5.3e9), so that a model of many operators each just under its bound
// fails within seconds instead of running for minutes.
inline constexpr int64_t kMaxRunWork = int64_t{1} << 36;

struct OpContext {
  const Node& node;
  int64_t opset;
  ThreadPool* pool;
  std::vector<const Value*> in;  // null for an omitted optional input
  int64_t* run_work = nullptr;   // the work of the run so far; null outside a run
};

// An operator fills `out` (one entry per node output) or returns why not.
using OpFn = std::function<std::optional<std::string>(const OpContext&, std::vector<Value>& out)>;
const std::map<std::string, OpFn, std::less<>>& operator_table();

}  // namespace zuvo::ml::onnx
