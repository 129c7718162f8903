#!/usr/bin/env python3
"""Writes one small random ONNX graph a case, with its input, into a folder:
<case>.onnx and <case>.in (a line of dimensions, then raw little-endian f32).

usage: make_graphs.py FOLDER
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(20261228)


def rand(*shape, lo=-1.0, hi=1.0):
    return rng.uniform(lo, hi, size=shape).astype(np.float32)


def init(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def ints(name, values):
    return init(name, np.asarray(values, dtype=np.int64))


CASES = {}


def case(name, x, nodes, inits=(), opset=17):
    CASES[name] = (x, nodes, list(inits), opset)


N = helper.make_node

# Convolutions
case("conv_basic", rand(1, 3, 9, 11), [N("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
     [init("w", rand(4, 3, 3, 3)), init("b", rand(4))])
case("conv_strided_dilated", rand(2, 4, 13, 12),
     [N("Conv", ["x", "w"], ["y"], strides=[2, 3], dilations=[2, 1], pads=[2, 0, 1, 2])], [init("w", rand(6, 4, 3, 2))])
case("conv_grouped", rand(1, 6, 8, 8), [N("Conv", ["x", "w", "b"], ["y"], group=3, pads=[0, 1, 0, 1])],
     [init("w", rand(9, 2, 3, 3)), init("b", rand(9))])
case("conv_depthwise", rand(1, 5, 10, 7), [N("Conv", ["x", "w", "b"], ["y"], group=5, strides=[2, 2], pads=[2, 2, 2, 2])],
     [init("w", rand(5, 1, 5, 5)), init("b", rand(5))])
case("conv_pointwise", rand(1, 8, 6, 6), [N("Conv", ["x", "w", "b"], ["y"])],
     [init("w", rand(16, 8, 1, 1)), init("b", rand(16))])
case("conv_same_upper", rand(1, 2, 7, 9), [N("Conv", ["x", "w"], ["y"], auto_pad="SAME_UPPER", strides=[2, 2])],
     [init("w", rand(3, 2, 4, 4))])
case("conv_transpose", rand(1, 4, 5, 6),
     [N("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2], pads=[1, 0, 1, 1], output_padding=[1, 0])],
     [init("w", rand(4, 3, 3, 3)), init("b", rand(3))])
case("conv_transpose_grouped", rand(1, 4, 4, 4), [N("ConvTranspose", ["x", "w"], ["y"], group=2, strides=[2, 2])],
     [init("w", rand(4, 2, 2, 2))])
case("batch_norm", rand(2, 3, 4, 5),
     [N("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=1e-3)],
     [init("s", rand(3)), init("b", rand(3)), init("m", rand(3)), init("v", rand(3, lo=0.1, hi=2.0))])

# Pointwise
for op, attrs, lo in [("Relu", {}, -1), ("Sigmoid", {}, -4), ("Tanh", {}, -3), ("HardSigmoid", {"alpha": 0.3, "beta": 0.4}, -4),
                      ("HardSwish", {}, -5), ("LeakyRelu", {"alpha": 0.1}, -2), ("Sqrt", {}, 0.01), ("Exp", {}, -3),
                      ("Erf", {}, -2), ("Neg", {}, -1), ("Abs", {}, -1), ("Reciprocal", {}, 0.5), ("Floor", {}, -3)]:
    case("unary_" + op.lower(), rand(2, 3, 4, lo=lo, hi=abs(lo) + 1), [N(op, ["x"], ["y"], **attrs)])
case("clip", rand(3, 7, lo=-3, hi=3), [N("Clip", ["x", "lo", "hi"], ["y"])],
     [init("lo", np.float32(-1.5)), init("hi", np.float32(0.5))])
for op in ["Add", "Sub", "Mul", "Div"]:
    case("binary_" + op.lower(), rand(2, 3, 4, 5), [N(op, ["x", "c"], ["y"])], [init("c", rand(3, 1, 5, lo=0.5, hi=2))])
case("binary_pow", rand(2, 3, lo=0.1, hi=2), [N("Pow", ["x", "c"], ["y"])], [init("c", rand(3, lo=0.5, hi=3))])
case("binary_scalar_first", rand(4, 5), [N("Sub", ["c", "x"], ["y"])], [init("c", np.float32(1.0))])

# Products and normalisation
case("matmul_batched", rand(2, 3, 4, 6), [N("MatMul", ["x", "w"], ["y"])], [init("w", rand(6, 5))])
case("matmul_broadcast", rand(2, 1, 4, 6), [N("MatMul", ["x", "w"], ["y"])], [init("w", rand(3, 6, 5))])
case("matmul_vector", rand(6), [N("MatMul", ["x", "w"], ["y"])], [init("w", rand(2, 6, 3))])
case("gemm", rand(4, 7), [N("Gemm", ["x", "w", "b"], ["y"], transB=1, alpha=0.7, beta=1.3)],
     [init("w", rand(5, 7)), init("b", rand(5))])
case("gemm_trans_a", rand(7, 4), [N("Gemm", ["x", "w"], ["y"], transA=1)], [init("w", rand(7, 3))])
case("softmax_last", rand(2, 3, 10, lo=-5, hi=5), [N("Softmax", ["x"], ["y"])])
case("softmax_middle", rand(2, 6, 5, lo=-5, hi=5), [N("Softmax", ["x"], ["y"], axis=1)])
case("softmax_old_set", rand(2, 3, 4), [N("Softmax", ["x"], ["y"], axis=1)], opset=11)
case("layer_norm", rand(2, 5, 16), [N("LayerNormalization", ["x", "s", "b"], ["y"], epsilon=1e-5)],
     [init("s", rand(16)), init("b", rand(16))])

# Pooling and reductions
case("global_average_pool", rand(2, 3, 5, 7), [N("GlobalAveragePool", ["x"], ["y"])])
case("average_pool", rand(1, 2, 9, 8), [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 2], strides=[2, 2], pads=[1, 1, 1, 0])])
case("average_pool_pad_counted", rand(1, 2, 7, 7),
     [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], count_include_pad=1)])
case("max_pool", rand(1, 3, 8, 9), [N("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])])
case("max_pool_ceil", rand(1, 2, 8, 8), [N("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1)])
case("reduce_mean", rand(2, 3, 4), [N("ReduceMean", ["x"], ["y"], axes=[-1], keepdims=1)])
case("reduce_sum", rand(2, 3, 4), [N("ReduceSum", ["x", "a"], ["y"], keepdims=0)], [ints("a", [0, 2])])
case("reduce_max", rand(2, 3, 4), [N("ReduceMax", ["x"], ["y"], axes=[1], keepdims=0)])

# Data movement, shapes computed in the graph
case("reshape_from_shape", rand(2, 3, 4, 5),
     [N("Shape", ["x"], ["s"]), N("Gather", ["s", "i0"], ["n"], axis=0), N("Unsqueeze", ["n", "ax"], ["nn"]),
      N("Concat", ["nn", "rest"], ["shape"], axis=0), N("Reshape", ["x", "shape"], ["y"])],
     [ints("i0", 0), ints("ax", [0]), ints("rest", [-1, 5])])
case("flatten", rand(2, 3, 4), [N("Flatten", ["x"], ["y"], axis=2)])
case("squeeze_unsqueeze", rand(3, 1, 4), [N("Squeeze", ["x", "a"], ["t"]), N("Unsqueeze", ["t", "b"], ["y"])],
     [ints("a", [1]), ints("b", [0, 3])])
case("transpose", rand(2, 3, 4, 5), [N("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])])
case("transpose_default", rand(3, 4, 2), [N("Transpose", ["x"], ["y"])])
case("concat", rand(2, 3, 4), [N("Concat", ["x", "c", "x"], ["y"], axis=1)], [init("c", rand(2, 2, 4))])
case("slice", rand(5, 6, 7), [N("Slice", ["x", "st", "en", "ax", "sp"], ["y"])],
     [ints("st", [1, -1, 0]), ints("en", [4, -100, 7]), ints("ax", [0, 1, 2]), ints("sp", [2, -2, 3])])
case("gather_rows", rand(5, 4), [N("Gather", ["x", "i"], ["y"], axis=0)], [ints("i", [[4, 0], [-1, 2]])])
case("gather_axis1", rand(2, 6, 3), [N("Gather", ["x", "i"], ["y"], axis=1)], [ints("i", [5, 1, 1])])
case("constant_of_shape", rand(2, 3),
     [N("Shape", ["x"], ["s"]), N("ConstantOfShape", ["s"], ["c"], value=numpy_helper.from_array(np.array([0.25], np.float32))),
      N("Add", ["x", "c"], ["y"])])
case("cast_round_trip", rand(3, 4, lo=-5, hi=5), [N("Cast", ["x"], ["i"], to=TensorProto.INT64), N("Cast", ["i"], ["y"], to=TensorProto.FLOAT)])
case("split", rand(2, 7), [N("Split", ["x", "p"], ["a", "b"], axis=1), N("Mul", ["a", "k"], ["a2"]),
                          N("Concat", ["b", "a2"], ["y"], axis=1)], [ints("p", [3, 4]), init("k", np.float32(2.0))])
case("pad_constant", rand(1, 2, 3, 4), [N("Pad", ["x", "p", "v"], ["y"])],
     [ints("p", [0, 0, 1, 2, 0, 1, 2, 0]), init("v", np.float32(0.5))])
case("pad_reflect", rand(1, 2, 4, 5), [N("Pad", ["x", "p"], ["y"], mode="reflect")], [ints("p", [0, 0, 2, 1, 0, 0, 1, 3])])
case("pad_edge", rand(1, 1, 3, 3), [N("Pad", ["x", "p"], ["y"], mode="edge")], [ints("p", [0, 0, 2, 2, 0, 0, 1, 1])])
case("constant_node", rand(2, 3), [N("Constant", [], ["c"], value=numpy_helper.from_array(rand(3))), N("Mul", ["x", "c"], ["y"])])
case("identity", rand(4), [N("Identity", ["x"], ["y"])])

# Resize as detection heads use it
case("resize_nearest", rand(1, 2, 3, 4),
     [N("Resize", ["x", "", "s"], ["y"], mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")],
     [init("s", np.array([1, 1, 2, 2], np.float32))])
case("resize_nearest_half_pixel", rand(1, 1, 5, 3), [N("Resize", ["x", "", "s"], ["y"], mode="nearest")],
     [init("s", np.array([1, 1, 1.6, 2.5], np.float32))])
case("resize_linear", rand(1, 2, 4, 5), [N("Resize", ["x", "", "s"], ["y"], mode="linear")],
     [init("s", np.array([1, 1, 2, 3], np.float32))])
case("resize_linear_sizes_align", rand(1, 1, 4, 6),
     [N("Resize", ["x", "", "", "z"], ["y"], mode="linear", coordinate_transformation_mode="align_corners")],
     [ints("z", [1, 1, 7, 3])])

# Large enough that products and convolution bands are split over the pool
case("conv_bands", rand(1, 16, 64, 96), [N("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), N("HardSwish", ["c"], ["y"])],
     [init("w", rand(24, 16, 3, 3)), init("b", rand(24))])
case("conv_pointwise_wide", rand(1, 32, 48, 64), [N("Conv", ["x", "w"], ["c"]), N("Relu", ["c"], ["y"])],
     [init("w", rand(40, 32, 1, 1))])
case("matmul_wide", rand(1, 64, 256), [N("MatMul", ["x", "w"], ["y"])], [init("w", rand(256, 300))])
case("matmul_tall", rand(600, 64), [N("MatMul", ["x", "w"], ["y"])], [init("w", rand(64, 32))])
case("conv_transpose_wide", rand(1, 24, 40, 60), [N("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2])],
     [init("w", rand(24, 16, 2, 2)), init("b", rand(16))])
case("softmax_many_rows", rand(1, 40, 3000, lo=-3, hi=3), [N("Softmax", ["x"], ["y"])])

# A small block as text models chain them
case("block", rand(1, 3, 16, 16),
     [N("Conv", ["x", "w1", "b1"], ["c1"], strides=[2, 2], pads=[1, 1, 1, 1]), N("HardSwish", ["c1"], ["h1"]),
      N("Conv", ["h1", "w2", "b2"], ["c2"], group=8, pads=[1, 1, 1, 1]), N("GlobalAveragePool", ["c2"], ["g"]),
      N("Conv", ["g", "w3", "b3"], ["se"]), N("HardSigmoid", ["se"], ["hs"]), N("Mul", ["c2", "hs"], ["m"]),
      N("Resize", ["m", "", "sc"], ["up"], mode="nearest"), N("Reshape", ["up", "shp"], ["r"]),
      N("Transpose", ["r"], ["t"], perm=[0, 2, 1]), N("LayerNormalization", ["t", "ls", "lb"], ["ln"]),
      N("MatMul", ["ln", "wq"], ["q"]), N("Softmax", ["q"], ["y"])],
     [init("w1", rand(8, 3, 3, 3)), init("b1", rand(8)), init("w2", rand(8, 1, 3, 3)), init("b2", rand(8)),
      init("w3", rand(8, 8, 1, 1)), init("b3", rand(8)), init("sc", np.array([1, 1, 2, 2], np.float32)),
      ints("shp", [1, 8, -1]), init("ls", rand(8)), init("lb", rand(8)), init("wq", rand(8, 12))])


# Element-wise chains after a convolution, folded into it: constants from
# Constant nodes and initializers, a scalar on either side, a hard swish
# spelt out (read twice), over the depthwise, pointwise and banded paths.
def const(name, array):
    return N("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def spelt_chain(src, out):
    return [const("k1", np.array([1.3], np.float32)), N("Mul", ["k1", src], ["m1"]),
            N("Add", ["m1", "k2"], ["a1"]), N("Add", ["a1", "three"], ["a2"]), N("Clip", ["a2", "zero", "six"], ["cl"]),
            N("Mul", ["a1", "cl"], ["hm"]), N("Div", ["hm", "six"], ["hs"]), N("Sub", ["k2", "hs"], ["sb"]),
            const("k3", np.array([[0.7]], np.float32)), N("Mul", ["sb", "k3"], [out])]


CHAIN_INITS = [init("k2", np.array([0.25], np.float32)), init("three", np.float32(3)), init("zero", np.float32(0)),
               init("six", np.float32(6))]
for name, x, w, attrs in [("chain_depthwise", rand(1, 6, 33, 47), rand(6, 1, 5, 5), {"group": 6, "pads": [2, 2, 2, 2]}),
                          ("chain_pointwise", rand(1, 16, 40, 90), rand(24, 16, 1, 1), {}),
                          ("chain_bands", rand(1, 8, 50, 70), rand(12, 8, 3, 3), {"strides": [2, 1], "pads": [1, 1, 1, 1]})]:
    case(name, x, [N("Conv", ["x", "w", "b"], ["c"], **attrs)] + spelt_chain("c", "y"),
         [init("w", w), init("b", rand(w.shape[0]))] + CHAIN_INITS)
# Per-channel sums and normalisations after a convolution and a transposed one.
def stats(c):
    return [init("s", rand(c)), init("bb", rand(c)), init("mu", rand(c)), init("var", rand(c, lo=0.1, hi=2.0))]


case("chain_batch_norm", rand(1, 3, 40, 70),
     [N("Conv", ["x", "w"], ["c"], strides=[2, 2], pads=[1, 1, 1, 1]), N("BatchNormalization", ["c", "s", "bb", "mu", "var"], ["n"]),
      N("Relu", ["n"], ["r"]), N("Add", ["cb", "r"], ["y"])],
     [init("w", rand(8, 3, 3, 3)), init("cb", rand(1, 8, 1, 1))] + stats(8))
case("chain_transposed", rand(1, 6, 20, 30),
     [N("ConvTranspose", ["x", "w", "b"], ["t"], strides=[2, 2]), N("Add", ["t", "cb"], ["a"]),
      N("BatchNormalization", ["a", "s", "bb", "mu", "var"], ["n"]), N("Relu", ["n"], ["r"]), N("Mul", ["r", "k2"], ["y"])],
     [init("w", rand(6, 5, 2, 2)), init("b", rand(5)), init("cb", rand(5, 1, 1)), init("k2", np.float32(0.5))] + stats(5))
case("conv_transpose_dilated", rand(1, 3, 7, 9),
     [N("ConvTranspose", ["x", "w", "b"], ["y"], strides=[1, 2], dilations=[2, 1], pads=[1, 2, 0, 1])],
     [init("w", rand(3, 4, 3, 3)), init("b", rand(4))])
# The chain stops where a value has another reader, and at an operand that
# is not one constant.
case("chain_shared", rand(1, 4, 20, 30),
     [N("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), N("Mul", ["c", "k2"], ["m"]), N("Relu", ["m"], ["r"]),
      N("Add", ["r", "v"], ["a"]), N("Clip", ["a", "zero", "six"], ["cl"]), N("Add", ["cl", "m"], ["y"])],
     [init("w", rand(5, 4, 3, 3)), init("v", rand(5, 1, 1)), init("k2", np.array([0.5], np.float32)),
      init("zero", np.float32(0)), init("six", np.float32(6))])
case("scalar_first_wide", rand(1, 8, 96, 128), [N("Mul", ["k", "x"], ["m"]), N("Sub", ["k", "m"], ["y"])],
     [init("k", np.array([1.5], np.float32))])
# Broadcasts along the channels, the rows and the last axis, split over the pool.
case("broadcast_wide", rand(1, 16, 64, 80),
     [N("Mul", ["x", "v"], ["m"]), N("Add", ["row", "m"], ["a"]), N("Sub", ["a", "col"], ["y"])],
     [init("v", rand(1, 16, 1, 1)), init("row", rand(80)), init("col", rand(1, 1, 64, 1))])
case("concat_wide", rand(1, 8, 64, 160),
     [N("Relu", ["x"], ["r"]), N("Neg", ["x"], ["n"]), N("Concat", ["x", "r", "n", "x"], ["y"], axis=1)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (x, nodes, inits, opset) in CASES.items():
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 8
        onnx.save(model, os.path.join(out, name + ".onnx"))
        with open(os.path.join(out, name + ".in"), "wb") as f:
            f.write((" ".join(str(d) for d in x.shape) + "\n").encode())
            f.write(x.astype("<f4").tobytes())
    print(len(CASES))


if __name__ == "__main__":
    main()
