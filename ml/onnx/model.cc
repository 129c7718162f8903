// Reading the protobuf model and running its nodes in file order (ONNX keeps
// them topologically sorted); a value is dropped after its last reader.
#include "ml/onnx/model.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "ml/onnx/graph.h"

namespace zuvo::ml::onnx {
namespace {

using Unexpected = std::unexpected<Error>;

// Malformed is the kind for bytes or structure that break the format's rules; a well-formed model
// that needs something this loader does not handle is reported as Unsupported instead.
Error malformed(std::string why) { return {ErrorKind::Malformed, std::move(why)}; }

// Copies the bytes rather than casting the pointer, since a protobuf string promises no alignment
// for T. The division rounds down, so the copy never reads past the end of `raw`: 12 bytes read as
// float give 3 elements. The caller compares the count with the shape.
template <typename T>
std::vector<T> raw_values(const std::string& raw) {
  std::vector<T> out(raw.size() / sizeof(T));
  // An empty vector's data() may be null, and memcpy must not be given null even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
  return out;
}

// Turns a file tensor into one of the two kinds the interpreter knows: FLOAT and DOUBLE become
// f32, the integer types and BOOL become int64. The data sits either in raw_data or in the typed
// field for its element type, and in both cases its length must equal the product of the dims.
Result<Value> read_tensor(const ::onnx::TensorProto& t) {
  if (t.data_location() == ::onnx::TensorProto::EXTERNAL)
    return Unexpected({ErrorKind::Unsupported, "tensor " + t.name() + " keeps its data outside the file"});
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
      // Doubles are narrowed to f32 here, so digits beyond float precision are lost at load.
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
      // The raw form packs each type at its own width, so it is read at that width before
      // widening: the byte 0xFF is -1 as INT8 but 255 as UINT8.
      if (t.has_raw_data()) {
        if (t.data_type() == ::onnx::TensorProto::INT32) {
          auto r = raw_values<int32_t>(t.raw_data());
          v.assign(r.begin(), r.end());
        } else if (t.data_type() == ::onnx::TensorProto::INT8) {
          auto r = raw_values<int8_t>(t.raw_data());
          v.assign(r.begin(), r.end());
        } else {
          // BOOL shares this branch with UINT8, as its raw form holds one byte per element.
          auto r = raw_values<uint8_t>(t.raw_data());
          v.assign(r.begin(), r.end());
        }
      } else {
        // Without raw data, ONNX keeps all four of these types in int32_data, one entry per
        // element.
        v.assign(t.int32_data().begin(), t.int32_data().end());
      }
      if (static_cast<int64_t>(v.size()) != n) return Unexpected(malformed("tensor " + t.name() + " has the wrong size"));
      return Value::of_ints(std::move(shape), std::move(v));
    }
    default: break;
  }
  return Unexpected({ErrorKind::Unsupported,
                     "tensor " + t.name() + " has element type " + std::to_string(t.data_type())});
}

// Fills only the member that matches the attribute's declared type. An unhandled kind gives an
// Attribute with nothing set, which the attr_i, attr_f and attr_s getters treat like an absent
// one.
Result<Attribute> read_attribute(const ::onnx::AttributeProto& a) {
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

// A Constant node's value is made once, at load, instead of on every run.
void fold_constants(Graph& g) {
  // Counts how many nodes write each slot. A slot with two writers must not become a constant,
  // because its value depends on how far the run has got.
  std::vector<int> writers(g.slot_count, 0);
  for (const Node& n : g.nodes)
    for (int s : n.outputs)
      if (s >= 0) ++writers[s];
  // Loading grew this vector only as far as the highest initializer slot. From here on it covers
  // every slot, and run_checked indexes it without a bounds check.
  g.constants.resize(g.slot_count);
  const auto& table = operator_table();
  std::vector<Node> kept;
  kept.reserve(g.nodes.size());
  for (Node& n : g.nodes) {
    if (n.op == "Constant" && n.inputs.empty() && n.outputs.size() == 1 && n.outputs[0] >= 0 &&
        n.outputs[0] != g.input_slot && writers[n.outputs[0]] == 1 && !g.constants[n.outputs[0]]) {
      // There is no run yet, so the pool is null and run_work keeps its null default.
      OpContext ctx{n, g.opset, nullptr, {}};
      std::vector<Value> out(1);
      // An operator returns an empty optional on success, so `!` means it worked. If it fails, or
      // its shape and storage disagree, the node is kept and the error surfaces when the model is
      // run.
      if (!table.find(n.op)->second(ctx, out) && shape_within_limits(out[0].shape()) &&
          static_cast<int64_t>(out[0].integer ? out[0].ints.size() : out[0].f.size()) == out[0].count()) {
        g.constants[n.outputs[0]] = std::move(out[0]);
        continue;
      }
    }
    kept.push_back(std::move(n));
  }
  g.nodes = std::move(kept);
}

// A convolution whose weights are in the file and have no output channel
// (or no input channel) makes an empty output from nothing: refused before
// any run.
std::optional<Error> check_constant_weights(const Graph& g) {
  for (const Node& n : g.nodes) {
    if (n.op != "Conv" && n.op != "ConvTranspose") continue;
    // Weights computed by another node are not known at load, so they are passed over here and
    // left to the operator.
    if (n.inputs.size() < 2 || n.inputs[1] < 0 || static_cast<size_t>(n.inputs[1]) >= g.constants.size() ||
        !g.constants[n.inputs[1]])
      continue;
    // Conv weights are laid out (out, in / group, ...) and ConvTranspose weights (in, out / group,
    // ...), so testing the first two dims covers both channel counts for either operator.
    const Shape& w = g.constants[n.inputs[1]]->shape();
    if (w.size() >= 2 && (w[0] == 0 || w[1] == 0))
      return malformed("node " + n.name + " (" + n.op + ") has weights without channels");
  }
  return std::nullopt;
}

// The element-wise nodes after a convolution that only read its output (and
// constants: one value, or one a channel) are folded into it: full-size intermediate values are then
// neither allocated nor walked again, one for each node.
class Fuser {
 public:
  explicit Fuser(Graph& g) : g_(g), readers_(g.slot_count, 0) {
    for (const Node& n : g.nodes)
      for (int s : n.inputs)
        if (s >= 0) ++readers_[s];
  }

  void run() {
    std::vector<Node> kept;
    kept.reserve(g_.nodes.size());
    // `i` jumps to the first node that was not absorbed. For Conv, Add, Relu, Conv with both
    // middle nodes folded, `next` goes 1, 2, 3 and the loop resumes at index 3.
    for (size_t i = 0; i < g_.nodes.size();) {
      Node& n = g_.nodes[i];
      size_t next = i + 1;
      if ((n.op == "Conv" || n.op == "ConvTranspose") && n.outputs.size() == 1 && n.outputs[0] >= 0) {
        // Set before the first absorb, because per_channel compares constants with it. No folded
        // step changes the channel count, so it holds for the whole chain.
        channels_ = channels(n);
        while (next < g_.nodes.size() && absorb(n, next)) {
        }
      }
      // The node is moved only once absorbing has ended, since absorb keeps adding steps to it in
      // place.
      kept.push_back(std::move(n));
      i = next;
    }
    g_.nodes = std::move(kept);
  }

 private:
  // A one-element f32 constant, at most 4-D, so that broadcasting it leaves a
  // convolution's output shape as it is.
  std::optional<float> scalar(int s) const {
    if (s < 0 || static_cast<size_t>(s) >= g_.constants.size() || !g_.constants[s]) return std::nullopt;
    const Value& v = *g_.constants[s];
    // A constant of rank 5 would raise a 4-D output to 5-D by broadcasting, so it is refused even
    // with a single element.
    if (v.integer || v.count() != 1 || v.f.rank() > 4 || v.f.size() != 1) return std::nullopt;
    return v.f.data()[0];
  }

  // The output channels of a convolution with constant 4-D weights, else 0.
  int64_t channels(const Node& n) const {
    if (n.inputs.size() < 2 || n.inputs[1] < 0 || static_cast<size_t>(n.inputs[1]) >= g_.constants.size() ||
        !g_.constants[n.inputs[1]] || g_.constants[n.inputs[1]]->integer)
      return 0;
    const Shape& w = g_.constants[n.inputs[1]]->shape();
    if (w.size() != 4) return 0;
    if (n.op == "Conv") return w[0];
    const int64_t group = n.attr_i("group", 1);
    // The bound on w[1] is checked by division so that the product cannot overflow. With w[1] = 16
    // and group = 4 the output has 64 channels.
    return group > 0 && group <= kMaxTensorElements && w[1] <= kMaxTensorElements / group ? w[1] * group : 0;
  }

  // A f32 constant of one value for each output channel: (C) for a
  // normalisation's statistics, else (C, 1, 1) or (1, C, 1, 1), which
  // broadcast over an N x C x H x W output.
  std::optional<std::vector<float>> per_channel(int s, bool statistics) const {
    if (s < 0 || static_cast<size_t>(s) >= g_.constants.size() || !g_.constants[s] || channels_ <= 0)
      return std::nullopt;
    const Value& v = *g_.constants[s];
    if (v.integer || v.f.size() != channels_) return std::nullopt;
    const Shape& d = v.f.shape();
    // Broadcasting aligns shapes from the right, so the two trailing ones are essential. With 32
    // channels, (32, 1, 1) lines up with the channels, while a plain (32) would line up with the
    // width and is refused for an Add.
    const bool fits = statistics ? d.size() == 1
                                 : (d.size() == 3 || (d.size() == 4 && d[0] == 1)) && d[d.size() - 3] == channels_ &&
                                       d[d.size() - 2] == 1 && d[d.size() - 1] == 1;
    if (!fits) return std::nullopt;
    return std::vector<float>(v.f.values().begin(), v.f.values().end());
  }

  // The value `s` may disappear into the node: only `reads` nodes read it
  // and it is not the graph's output.
  bool internal(int s, int reads) const { return s >= 0 && s != g_.output_slot && readers_[s] == reads; }

  // A folded node hands the convolution exactly one output slot, so a node naming a second output
  // has to stay.
  static bool one_output(const Node& n) { return n.outputs.size() == 1 && n.outputs[0] >= 0; }

  // The bounds of a Clip node reading `s`, when they are constants.
  std::optional<std::pair<float, float>> clip_bounds(const Node& n, int s) const {
    if (n.op != "Clip" || !one_output(n) || n.inputs.empty() || n.inputs[0] != s) return std::nullopt;
    // A bound that is not given stays infinite and leaves that side open; a Clip with only a
    // minimum of 0 yields (0, +inf).
    float lo = -std::numeric_limits<float>::infinity(), hi = std::numeric_limits<float>::infinity();
    // Before opset 11 Clip took its bounds as attributes; from 11 on they are optional inputs.
    if (g_.opset < 11) {
      if (n.inputs.size() != 1) return std::nullopt;
      lo = n.attr_f("min", lo);
      hi = n.attr_f("max", hi);
      return std::pair{lo, hi};
    }
    if (n.inputs.size() > 3) return std::nullopt;
    if (n.inputs.size() > 1 && n.inputs[1] >= 0) {
      auto v = scalar(n.inputs[1]);
      // A bound that is computed during the run cannot be stored in a step, so the whole Clip is
      // left as a node.
      if (!v) return std::nullopt;
      lo = *v;
    }
    if (n.inputs.size() > 2 && n.inputs[2] >= 0) {
      auto v = scalar(n.inputs[2]);
      if (!v) return std::nullopt;
      hi = *v;
    }
    return std::pair{lo, hi};
  }

  // Takes the node at `at` (or the three of a spelt-out hard swish) into
  // `conv` and moves `at` past them; false when they do not fit.
  bool absorb(Node& conv, size_t& at) {
    using K = PointwiseStep::Kind;
    // Read afresh on each call: after a fold this is the absorbed node's output, which is how a
    // chain such as Conv, Mul, Add, Relu is followed link by link.
    const int s = conv.outputs[0];
    const Node& n = g_.nodes[at];
    // One read of `s` allows a single-node fold, two reads only the spelt-out hard swish below.
    // The reader need not be the node at `at`; if it is not, no step matches and folding stops.
    if (internal(s, 1) && one_output(n)) {
      std::optional<PointwiseStep> step;
      if (n.inputs.size() == 1 && n.inputs[0] == s) {
        if (n.op == "Relu") step = PointwiseStep{K::Relu};
        else if (n.op == "HardSwish") step = PointwiseStep{K::HardSwish};
        else if (n.op == "Sigmoid") step = PointwiseStep{K::Sigmoid};
        else if (n.op == "HardSigmoid")
          step = PointwiseStep{K::HardSigmoid, n.attr_f("alpha", 0.2f), n.attr_f("beta", 0.5f)};
      }
      if (n.inputs.size() == 2 && (n.op == "Mul" || n.op == "Add" || n.op == "Sub" || n.op == "Div")) {
        // The side `s` stands on decides the kind for Sub and Div: x - 10 becomes Sub with a = 10,
        // while 10 - x becomes SubFrom with a = 10.
        const bool first = n.inputs[0] == s && n.inputs[1] != s;
        const bool second = n.inputs[1] == s && n.inputs[0] != s;
        if (auto k = first ? scalar(n.inputs[1]) : second ? scalar(n.inputs[0]) : std::nullopt) {
          if (n.op == "Mul") step = PointwiseStep{K::Mul, *k};
          else if (n.op == "Add") step = PointwiseStep{K::Add, *k};
          else if (n.op == "Sub") step = PointwiseStep{first ? K::Sub : K::SubFrom, *k};
          else step = PointwiseStep{first ? K::Div : K::DivInto, *k};
        }
      }
      if (auto b = clip_bounds(n, s)) step = PointwiseStep{K::Clip, b->first, b->second};
      // The `!=` between the two tests demands that exactly one operand is `s`. For a one-channel
      // output a (1, 1, 1) constant also passed as a scalar above; ChannelAdd then replaces that
      // step and gives the same sums.
      if (n.op == "Add" && n.inputs.size() == 2 && (n.inputs[0] == s) != (n.inputs[1] == s))
        if (auto v = per_channel(n.inputs[0] == s ? n.inputs[1] : n.inputs[0], false)) {
          step = PointwiseStep{K::ChannelAdd};
          step->scale = std::move(*v);
        }
      if (n.op == "BatchNormalization" && n.inputs.size() == 5 && n.inputs[0] == s) {
        auto sc = per_channel(n.inputs[1], true), bi = per_channel(n.inputs[2], true);
        auto mean = per_channel(n.inputs[3], true), var = per_channel(n.inputs[4], true);
        if (sc && bi && mean && var) {
          // As the operator computes them.
          const float eps = n.attr_f("epsilon", 1e-5f);
          step = PointwiseStep{K::BatchNorm};
          for (int64_t ch = 0; ch < channels_; ++ch) {
            // Rewrites scale * (x - mean) / sqrt(var + eps) + bias as x * k + shift. Ignoring eps,
            // scale 3, var 4, mean 2 and bias 1 give k = 1.5 and shift = -2, so x = 4 yields 4
            // either way.
            const float k = (*sc)[ch] / std::sqrt((*var)[ch] + eps);
            step->scale.push_back(k);
            step->shift.push_back((*bi)[ch] - (*mean)[ch] * k);
          }
        }
      }
      if (!step) return false;
      conv.fused.push_back(*step);
      // The convolution now writes the absorbed node's slot, so later readers and the graph's
      // output find the value where they expect it, and the old slot is never filled.
      conv.outputs = n.outputs;
      ++at;
      return true;
    }
    // x * clip(x + a, lo, hi), read twice: Add, Clip, Mul in a row.
    if (!internal(s, 2) || at + 2 >= g_.nodes.size()) return false;
    const Node& add = n;
    const Node& clip = g_.nodes[at + 1];
    const Node& mul = g_.nodes[at + 2];
    if (add.op != "Add" || !one_output(add) || add.inputs.size() != 2 || !internal(add.outputs[0], 1)) return false;
    // Stays -1 when this Add does not read `s`, and scalar then refuses it. Adding `s` to itself
    // gives `other == s`, which the next line rejects.
    const int other = add.inputs[0] == s ? add.inputs[1] : add.inputs[1] == s ? add.inputs[0] : -1;
    const auto shift = other != s ? scalar(other) : std::nullopt;
    if (!shift) return false;
    const auto b = clip_bounds(clip, add.outputs[0]);
    // The sum and the clipped value both vanish in the fold, so each may have just one reader,
    // here the next node of the pattern.
    if (!b || !internal(clip.outputs[0], 1)) return false;
    const int t = clip.outputs[0];
    if (mul.op != "Mul" || !one_output(mul) || mul.inputs.size() != 2 ||
        !((mul.inputs[0] == s && mul.inputs[1] == t) || (mul.inputs[0] == t && mul.inputs[1] == s)))
      return false;
    // With a shift of 3 and bounds 0 and 6, x = 1 gives 1 * min(max(4, 0), 6) = 4. A division by 6
    // that follows is folded by the next call as its own Div step.
    conv.fused.push_back(PointwiseStep{K::ShiftClipMul, *shift, b->first, b->second});
    conv.outputs = mul.outputs;
    at += 3;
    return true;
  }

  Graph& g_;
  // Reads per slot, counted per input position, so Mul(x, x) counts as two reads of x.
  std::vector<int> readers_;
  int64_t channels_ = 0;  // of the convolution taking nodes in
};

}  // namespace

// Falls back to `def` when the attribute is absent and also when it is present with another type.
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
// Null means the attribute is absent; one of another type gives an empty list instead. The pointer
// refers into this node's own map and lives as long as that entry.
const std::vector<int64_t>* Node::attr_ints(std::string_view key) const {
  auto it = attrs.find(key);
  return it != attrs.end() ? &it->second.ints : nullptr;
}

const std::vector<std::string_view>& supported_operators() {
  // Allocated once and never freed, so the list stays usable while other statics are destroyed at
  // exit. Its views point at the keys of the operator table.
  static const auto& names = *new const std::vector<std::string_view>([] {
    std::vector<std::string_view> v;
    for (const auto& [name, fn] : operator_table()) v.push_back(name);
    return v;
  }());
  return names;
}

// The graph is const and shared, so copies of a Model use the same one; the values of a run live
// in run_checked's locals.
Model::Model(std::shared_ptr<const Graph> graph, ThreadPool* pool) : graph_(std::move(graph)), pool_(pool) {}

const std::string& Model::input_name() const { return graph_->input_name; }

Result<Model> load_model_bytes(std::string_view bytes, ThreadPool* pool) {
  ::onnx::ModelProto proto;
  // ParseFromArray takes its length as an int, so larger input is refused before the cast could
  // wrap.
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Unexpected(malformed("not an ONNX model"));
  auto g = std::make_shared<Graph>();
  for (const auto& op : proto.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") g->opset = op.version();
  const ::onnx::GraphProto& gp = proto.graph();
  std::map<std::string, int, std::less<>> slots;
  // Gives each distinct name the next free number, from 0 up without gaps, which lets all later
  // tables be plain vectors indexed by slot.
  auto slot_of = [&](const std::string& name) {
    auto [it, fresh] = slots.try_emplace(name, static_cast<int>(slots.size()));
    return it->second;
  };
  // Initializers go first so that the input loop can tell a weight that is also listed as an input
  // from the real input.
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
      return Unexpected({ErrorKind::Unsupported, "unsupported operator " + np.domain() + "." + np.op_type()});
    if (!table.contains(np.op_type()))
      return Unexpected({ErrorKind::Unsupported, "unsupported operator " + np.op_type()});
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
      // Names get a slot only once something provides them, so this enforces file order. A node's
      // own outputs are registered after its inputs, so it cannot read itself either.
      if (!slots.contains(in)) return Unexpected(malformed("node " + n.name + " reads " + in + " before it is made"));
      n.inputs.push_back(slots[in]);
    }
    for (const auto& out : np.output()) n.outputs.push_back(out.empty() ? -1 : slot_of(out));
    g->nodes.push_back(std::move(n));
  }
  // Only the first declared output is used. The name may also belong to an initializer or to the
  // input, as both have slots.
  auto out = slots.find(gp.output(0).name());
  if (out == slots.end()) return Unexpected(malformed("the graph's output is never made"));
  g->output_slot = out->second;
  g->slot_count = slots.size();
  // The order matters: folding comes first so that weights and operands from Constant nodes are
  // visible to the check and the fuser, and last_use comes after both because it stores indices
  // into the final node list.
  fold_constants(*g);
  if (auto e = check_constant_weights(*g)) return Unexpected(*e);
  Fuser(*g).run();
  g->last_use.assign(g->slot_count, 0);
  // Needed beside last_use, whose initial 0 looks the same as a last read by node 0.
  g->read.assign(g->slot_count, false);
  for (size_t i = 0; i < g->nodes.size(); ++i)
    for (int s : g->nodes[i].inputs)
      if (s >= 0) {
        // Nodes are visited in ascending order, so the last assignment is the final reader.
        g->last_use[s] = i;
        g->read[s] = true;
      }
  return Model(std::move(g), pool);
}

Result<Model> load_model_file(const std::filesystem::path& path, ThreadPool* pool) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected({ErrorKind::Unopened, "cannot open " + path.string()});
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) return Unexpected({ErrorKind::Unreadable, "cannot read " + path.string()});
  // The view borrows from `buf`, which outlives the call.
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

Result<Tensor> Model::run(const Tensor& input) const {
  // The operators check what they are given; whatever still throws (memory
  // running out, a shape the tensor factories refuse) is this run's error
  // and never leaves it.
  try {
    return run_checked(input);
  } catch (const std::exception& e) {
    return std::unexpected(Error{ErrorKind::Failed, std::string("the run failed: ") + e.what()});
  } catch (...) {
    return std::unexpected(Error{ErrorKind::Failed, "the run failed"});
  }
}

Result<Tensor> Model::run_checked(const Tensor& input) const {
  const Graph& g = *graph_;
  if (!shape_within_limits(input.shape())) return std::unexpected(Error{ErrorKind::Failed, "the input's shape is outside the limits"});
  std::vector<std::optional<Value>> values(g.slot_count);
  values[g.input_slot] = Value::of_floats(input);
  int64_t live = input.size();
  // Values made in this run come before constants. Null means either an omitted input or a slot
  // with nothing in it, so callers also look at the sign of `s`.
  auto read = [&](int s) -> const Value* {
    if (s < 0) return nullptr;
    if (values[s]) return &*values[s];
    if (g.constants[s]) return &*g.constants[s];
    return nullptr;
  };
  const auto& table = operator_table();
  // One counter for the whole run: each operator gets its address through the context, so work can
  // add up across nodes.
  int64_t work = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& node = g.nodes[i];
    OpContext ctx{node, g.opset, pool_, {}, &work};
    for (int s : node.inputs) {
      const Value* v = read(s);
      // An omitted input (-1) passes through as null for the operator to deal with; only a real
      // slot without a value ends the run.
      if (s >= 0 && !v) return std::unexpected(Error{ErrorKind::Failed, "node " + node.name + " (" + node.op + ") lacks an input"});
      ctx.in.push_back(v);
    }
    std::vector<Value> out(node.outputs.size());
    // The lookup needs no end check, since loading refused every operator missing from the table.
    if (auto why = table.find(node.op)->second(ctx, out))
      return std::unexpected(Error{ErrorKind::Failed, "node " + node.name + " (" + node.op + "): " + *why});
    // An output the operator does not make (a node naming more outputs than
    // it has) is left unmade, so a reader fails instead of reading nothing;
    // one nothing reads is dropped at once.
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      const int s = node.outputs[k];
      if (s < 0 || !made(out[k])) continue;
      if (!shape_within_limits(out[k].shape()))
        return std::unexpected(Error{ErrorKind::Failed, "node " + node.name + " (" + node.op + ") made a shape outside the limits"});
      if (!g.read[s] && s != g.output_slot) continue;
      // If a slot is written a second time, the value being replaced leaves the count before the
      // new one enters it.
      if (values[s]) live -= values[s]->count();
      live += out[k].count();
      values[s] = std::move(out[k]);
    }
    // Constants are not in `values`, so they are neither released nor counted. A node that reads
    // one slot twice finds it already empty the second time, so its size is subtracted once.
    for (int s : node.inputs)
      if (s >= 0 && s != g.output_slot && g.last_use[s] == i && values[s]) {
        live -= values[s]->count();
        values[s].reset();
      }
    // Tested after the release above, so it measures what this node leaves for later ones.
    if (live > kMaxLiveElements)
      return std::unexpected(Error{ErrorKind::Failed, "node " + node.name + " (" + node.op + ") leaves more values alive than a run may hold"});
  }
  // Goes through read, so an output that is an initializer or a folded constant is found even
  // though no node made it.
  const Value* result = read(g.output_slot);
  if (!result) return std::unexpected(Error{ErrorKind::Failed, "the output was never made"});
  // The caller always gets f32; integers beyond 2^24 in magnitude may be rounded by this
  // conversion.
  if (result->integer) {
    std::vector<float> f(result->ints.begin(), result->ints.end());
    return Tensor::from(result->ishape, std::move(f));
  }
  return result->f;
}

}  // namespace zuvo::ml::onnx
