#!/usr/bin/env python3
"""OCR model folders whose detector asks too much, beside the test models.

  make_hostile_detectors.py heavy FOLDER COUNT     the test models, the
      detector doing COUNT products of two 4096 x 4096 zero matrices before
      its map (the products add nothing to it)
  make_hostile_detectors.py no-channels FOLDER     the test models, the
      detector running a convolution whose weights have no output channel
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "extraction"))
import make_ocr_models  # noqa: E402


def detector(folder, extra_nodes, extra_inits, z):
    N = helper.make_node
    inits = {"st": np.array([0], np.int64), "en": np.array([1], np.int64), "ax": np.array([1], np.int64),
             "k": np.float32(-20 * 0.229), "b": np.float32(20 * (0.5 - 0.485)), **extra_inits}
    nodes = [N("Slice", ["x", "st", "en", "ax"], ["r"]), N("Mul", ["r", "k"], ["m"]), N("Add", ["m", "b"], ["z"])]
    nodes += extra_nodes + [N("Sigmoid", [z], ["y"])]
    graph = helper.make_graph(nodes, "ppocrv5-mobile-det", [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    save(m, os.path.join(folder, "ppocrv5-mobile-det.onnx"))


def heavy(folder, count):
    N = helper.make_node
    nodes = [N("ConstantOfShape", ["side"], ["a"])]
    nodes += [N("MatMul", ["a", "a"], ["p%d" % i]) for i in range(count)]
    nodes += [N("ReduceMean", ["p%d" % (count - 1)], ["s"], axes=[0, 1], keepdims=1), N("Add", ["z", "s"], ["z2"])]
    detector(folder, nodes, {"side": np.array([4096, 4096], np.int64)}, "z2")


def no_channels(folder):
    N = helper.make_node
    detector(folder, [N("Conv", ["r", "w"], ["c"])], {"w": np.zeros((0, 1, 1, 1), np.float32)}, "z")


if __name__ == "__main__":
    make_ocr_models.models(sys.argv[2])
    if sys.argv[1] == "heavy":
        heavy(sys.argv[2], int(sys.argv[3]))
    else:
        no_channels(sys.argv[2])
