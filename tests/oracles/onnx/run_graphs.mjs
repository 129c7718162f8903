// Runs every <case>.onnx of a folder on its <case>.in with onnxruntime on one
// thread and writes <case>.ort in the same form (a line of dimensions, then
// raw little-endian f32).
import fs from "node:fs";
import path from "node:path";
import ort from "onnxruntime-node";

const dir = process.argv[2];
const options = { intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: "disabled" };

function readCase(file) {
  const bytes = fs.readFileSync(file);
  const nl = bytes.indexOf(10);
  const dims = bytes.subarray(0, nl).toString().trim().split(" ").filter(Boolean).map(Number);
  const raw = bytes.subarray(nl + 1);
  const data = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  return { dims, data };
}

for (const name of fs.readdirSync(dir).filter((f) => f.endsWith(".onnx")).sort()) {
  const base = path.join(dir, name.slice(0, -5));
  const { dims, data } = readCase(base + ".in");
  const session = await ort.InferenceSession.create(base + ".onnx", options);
  const result = await session.run({ [session.inputNames[0]]: new ort.Tensor("float32", data, dims) });
  const y = result[session.outputNames[0]];
  const head = Buffer.from(y.dims.join(" ") + "\n");
  const body = Buffer.from(Float32Array.from(y.data).buffer);
  fs.writeFileSync(base + ".ort", Buffer.concat([head, body]));
}
