// Reading the protobuf model and running its nodes in file order (ONNX keeps
// them topologically sorted); a value is dropped after its last reader.
#include "ml/onnx/model.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "ml/onnx/graph.h"

namespace zuvo::ml::onnx {
namespace {

using Unexpected = std::unexpected<LoadError>;

LoadError malformed(std::string why) { return {LoadErrorKind::Malformed, std::move(why)}; }

template <typename T>
std::vector<T> raw_values(const std::string& raw) {
  std::vector<T> out(raw.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
  return out;
}

std::expected<Value, LoadError> read_tensor(const ::onnx::TensorProto& t) {
  if (t.data_location() == ::onnx::TensorProto::EXTERNAL)
    return Unexpected({LoadErrorKind::UnsupportedData, "tensor " + t.name() + " keeps its data outside the file"});
  Shape shape(t.dims().begin(), t.dims().end());
  // Checked here: the size comparisons below trust the product of the dims,
  // and the strides the product of the nonzero ones.
  if (!shape_within_limits(shape)) return Unexpected(malformed("tensor " + t.name() + " has an impossible shape"));
  const int64_t n = element_count(shape);
  switch (t.data_type()) {
    case ::onnx::TensorProto::FLOAT: {
      std::vector<float> v = t.has_raw_data() ? raw_values<float>(t.raw_data())
                                              : std::vector<float>(t.float_data().begin(), t.float_data().end());
      if (static_cast<int64_t>(v.size()) != n) return Unexpected(malformed("tensor " + t.name() + " has the wrong size"));
      return Value::of_floats(Tensor::from(std::move(shape), std::move(v)));
    }
    case ::onnx::TensorProto::DOUBLE: {
      std::vector<double> d = t.has_raw_data() ? raw_values<double>(t.raw_data())
                                               : std::vector<double>(t.double_data().begin(), t.double_data().end());
      if (static_cast<int64_t>(d.size()) != n) return Unexpected(malformed("tensor " + t.name() + " has the wrong size"));
      return Value::of_floats(Tensor::from(std::move(shape), std::vector<float>(d.begin(), d.end())));
    }
    case ::onnx::TensorProto::INT64: {
      std::vector<int64_t> v = t.has_raw_data() ? raw_values<int64_t>(t.raw_data())
                                                : std::vector<int64_t>(t.int64_data().begin(), t.int64_data().end());
      if (static_cast<int64_t>(v.size()) != n) return Unexpected(malformed("tensor " + t.name() + " has the wrong size"));
      return Value::of_ints(std::move(shape), std::move(v));
    }
    case ::onnx::TensorProto::INT32:
    case ::onnx::TensorProto::BOOL:
    case ::onnx::TensorProto::INT8:
    case ::onnx::TensorProto::UINT8: {
      std::vector<int64_t> v;
      if (t.has_raw_data()) {
        if (t.data_type() == ::onnx::TensorProto::INT32) {
          auto r = raw_values<int32_t>(t.raw_data());
          v.assign(r.begin(), r.end());
        } else if (t.data_type() == ::onnx::TensorProto::INT8) {
          auto r = raw_values<int8_t>(t.raw_data());
          v.assign(r.begin(), r.end());
        } else {
          auto r = raw_values<uint8_t>(t.raw_data());
          v.assign(r.begin(), r.end());
        }
      } else {
        v.assign(t.int32_data().begin(), t.int32_data().end());
      }
      if (static_cast<int64_t>(v.size()) != n) return Unexpected(malformed("tensor " + t.name() + " has the wrong size"));
      return Value::of_ints(std::move(shape), std::move(v));
    }
    default: break;
  }
  return Unexpected({LoadErrorKind::UnsupportedData,
                     "tensor " + t.name() + " has element type " + std::to_string(t.data_type())});
}

std::expected<Attribute, LoadError> read_attribute(const ::onnx::AttributeProto& a) {
  Attribute out;
  switch (a.type()) {
    case ::onnx::AttributeProto::INT: out.i = a.i(); break;
    case ::onnx::AttributeProto::FLOAT: out.f = a.f(); break;
    case ::onnx::AttributeProto::STRING: out.s = a.s(); break;
    case ::onnx::AttributeProto::INTS: out.ints.assign(a.ints().begin(), a.ints().end()); break;
    case ::onnx::AttributeProto::FLOATS: out.floats.assign(a.floats().begin(), a.floats().end()); break;
    case ::onnx::AttributeProto::TENSOR: {
      auto t = read_tensor(a.t());
      if (!t) return std::unexpected(t.error());
      out.t = std::move(*t);
      break;
    }
    default: break;  // kinds no supported operator reads
  }
  return out;
}

// A convolution whose output only an activation reads takes the activation in.
void fuse_activations(Graph& g) {
  std::vector<int> readers(g.slot_count, 0);
  for (const Node& n : g.nodes)
    for (int s : n.inputs)
      if (s >= 0) ++readers[s];
  std::vector<Node> kept;
  kept.reserve(g.nodes.size());
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    Node& n = g.nodes[i];
    if (n.op == "Conv" && i + 1 < g.nodes.size() && n.outputs.size() == 1 && n.outputs[0] >= 0) {
      Node& next = g.nodes[i + 1];
      const bool activation = next.op == "Relu" || next.op == "HardSwish" || next.op == "HardSigmoid" ||
                              next.op == "Sigmoid";
      const int s = n.outputs[0];
      if (activation && next.inputs.size() == 1 && next.inputs[0] == s && readers[s] == 1 && s != g.output_slot) {
        n.fused_node = std::make_shared<const Node>(next);
        n.fused = n.fused_node.get();
        n.outputs = next.outputs;
        kept.push_back(std::move(n));
        ++i;
        continue;
      }
    }
    kept.push_back(std::move(n));
  }
  g.nodes = std::move(kept);
}

}  // namespace

int64_t Node::attr_i(std::string_view key, int64_t def) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.i ? *it->second.i : def;
}
float Node::attr_f(std::string_view key, float def) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.f ? *it->second.f : def;
}
std::string Node::attr_s(std::string_view key, std::string def) const {
  auto it = attrs.find(key);
  return it != attrs.end() && it->second.s ? *it->second.s : def;
}
const std::vector<int64_t>* Node::attr_ints(std::string_view key) const {
  auto it = attrs.find(key);
  return it != attrs.end() ? &it->second.ints : nullptr;
}

const std::vector<std::string_view>& supported_operators() {
  static const auto& names = *new const std::vector<std::string_view>([] {
    std::vector<std::string_view> v;
    for (const auto& [name, fn] : operator_table()) v.push_back(name);
    return v;
  }());
  return names;
}

Model::Model(std::shared_ptr<const Graph> graph, ThreadPool* pool) : graph_(std::move(graph)), pool_(pool) {}

const std::string& Model::input_name() const { return graph_->input_name; }

std::expected<Model, LoadError> load_model_bytes(std::string_view bytes, ThreadPool* pool) {
  ::onnx::ModelProto proto;
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Unexpected(malformed("not an ONNX model"));
  auto g = std::make_shared<Graph>();
  for (const auto& op : proto.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") g->opset = op.version();
  const ::onnx::GraphProto& gp = proto.graph();
  std::map<std::string, int, std::less<>> slots;
  auto slot_of = [&](const std::string& name) {
    auto [it, fresh] = slots.try_emplace(name, static_cast<int>(slots.size()));
    return it->second;
  };
  for (const auto& init : gp.initializer()) {
    auto v = read_tensor(init);
    if (!v) return std::unexpected(v.error());
    const int s = slot_of(init.name());
    if (g->constants.size() <= static_cast<size_t>(s)) g->constants.resize(s + 1);
    g->constants[s] = std::move(*v);
  }
  for (const auto& in : gp.input()) {
    auto it = slots.find(in.name());
    if (it != slots.end() && static_cast<size_t>(it->second) < g->constants.size() && g->constants[it->second])
      continue;  // an initializer listed as input
    if (g->input_slot >= 0) return Unexpected(malformed("the graph takes more than one input"));
    g->input_slot = slot_of(in.name());
    g->input_name = in.name();
  }
  if (g->input_slot < 0) return Unexpected(malformed("the graph takes no input"));
  if (gp.output_size() < 1) return Unexpected(malformed("the graph has no output"));
  const auto& table = operator_table();
  for (const auto& np : gp.node()) {
    if (!np.domain().empty() && np.domain() != "ai.onnx")
      return Unexpected({LoadErrorKind::UnsupportedOperator, "unsupported operator " + np.domain() + "." + np.op_type()});
    if (!table.contains(np.op_type()))
      return Unexpected({LoadErrorKind::UnsupportedOperator, "unsupported operator " + np.op_type()});
    Node n;
    n.op = np.op_type();
    n.name = np.name();
    // Every operator writes its first output.
    if (np.output_size() < 1) return Unexpected(malformed("node " + n.name + " has no output"));
    for (const auto& a : np.attribute()) {
      auto attr = read_attribute(a);
      if (!attr) return std::unexpected(attr.error());
      n.attrs.emplace(a.name(), std::move(*attr));
    }
    for (const auto& in : np.input()) {
      if (in.empty()) {
        n.inputs.push_back(-1);
        continue;
      }
      if (!slots.contains(in)) return Unexpected(malformed("node " + n.name + " reads " + in + " before it is made"));
      n.inputs.push_back(slots[in]);
    }
    for (const auto& out : np.output()) n.outputs.push_back(out.empty() ? -1 : slot_of(out));
    g->nodes.push_back(std::move(n));
  }
  auto out = slots.find(gp.output(0).name());
  if (out == slots.end()) return Unexpected(malformed("the graph's output is never made"));
  g->output_slot = out->second;
  g->slot_count = slots.size();
  fuse_activations(*g);
  g->constants.resize(g->slot_count);
  g->last_use.assign(g->slot_count, 0);
  g->read.assign(g->slot_count, false);
  for (size_t i = 0; i < g->nodes.size(); ++i)
    for (int s : g->nodes[i].inputs)
      if (s >= 0) {
        g->last_use[s] = i;
        g->read[s] = true;
      }
  return Model(std::move(g), pool);
}

std::expected<Model, LoadError> load_model_file(const std::filesystem::path& path, ThreadPool* pool) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected({LoadErrorKind::Unreadable, "cannot open " + path.string()});
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) return Unexpected({LoadErrorKind::Unreadable, "cannot read " + path.string()});
  return load_model_bytes(buf.view(), pool);
}

namespace {
bool made(const Value& v) {
  return static_cast<int64_t>(v.integer ? v.ints.size() : v.f.size()) == v.count();
}

// The most elements the values alive at once in one run may hold (512 MiB
// of f32): many outputs each within a tensor's limit must not add up to
// more than a model here ever needs.
constexpr int64_t kMaxLiveElements = int64_t{1} << 27;
}  // namespace

std::expected<Tensor, RunError> Model::run(const Tensor& input) const {
  // The operators check what they are given; whatever still throws (memory
  // running out, a shape the tensor factories refuse) is this run's error
  // and never leaves it.
  try {
    return run_checked(input);
  } catch (const std::exception& e) {
    return std::unexpected(RunError{std::string("the run failed: ") + e.what()});
  } catch (...) {
    return std::unexpected(RunError{"the run failed"});
  }
}

std::expected<Tensor, RunError> Model::run_checked(const Tensor& input) const {
  const Graph& g = *graph_;
  if (!shape_within_limits(input.shape())) return std::unexpected(RunError{"the input's shape is outside the limits"});
  std::vector<std::optional<Value>> values(g.slot_count);
  values[g.input_slot] = Value::of_floats(input);
  int64_t live = input.size();
  auto read = [&](int s) -> const Value* {
    if (s < 0) return nullptr;
    if (values[s]) return &*values[s];
    if (g.constants[s]) return &*g.constants[s];
    return nullptr;
  };
  const auto& table = operator_table();
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& node = g.nodes[i];
    OpContext ctx{node, g.opset, pool_, {}};
    for (int s : node.inputs) {
      const Value* v = read(s);
      if (s >= 0 && !v) return std::unexpected(RunError{"node " + node.name + " (" + node.op + ") lacks an input"});
      ctx.in.push_back(v);
    }
    std::vector<Value> out(node.outputs.size());
    if (auto why = table.find(node.op)->second(ctx, out))
      return std::unexpected(RunError{"node " + node.name + " (" + node.op + "): " + *why});
    // An output the operator does not make (a node naming more outputs than
    // it has) is left unmade, so a reader fails instead of reading nothing;
    // one nothing reads is dropped at once.
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      const int s = node.outputs[k];
      if (s < 0 || !made(out[k])) continue;
      if (!shape_within_limits(out[k].shape()))
        return std::unexpected(RunError{"node " + node.name + " (" + node.op + ") made a shape outside the limits"});
      if (!g.read[s] && s != g.output_slot) continue;
      if (values[s]) live -= values[s]->count();
      live += out[k].count();
      values[s] = std::move(out[k]);
    }
    for (int s : node.inputs)
      if (s >= 0 && s != g.output_slot && g.last_use[s] == i && values[s]) {
        live -= values[s]->count();
        values[s].reset();
      }
    if (live > kMaxLiveElements)
      return std::unexpected(RunError{"node " + node.name + " (" + node.op + ") leaves more values alive than a run may hold"});
  }
  const Value* result = read(g.output_slot);
  if (!result) return std::unexpected(RunError{"the output was never made"});
  if (result->integer) {
    std::vector<float> f(result->ints.begin(), result->ints.end());
    return Tensor::from(result->ishape, std::move(f));
  }
  return result->f;
}

}  // namespace zuvo::ml::onnx
