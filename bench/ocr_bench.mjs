// onnxruntime on the OCR graphs and inputs that build/bin/ocr_bench runs:
//   node bench/ocr_bench.mjs FOLDER PLAN.json THREADS ITERATIONS
// prints the mean milliseconds of one page (every model run of the plan).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(new URL('../tests/oracles/onnx/package.json', import.meta.url));
const ort = require('onnxruntime-node');
const [folder, planFile, threads, iterations] = process.argv.slice(2);
const options = { intraOpNumThreads: Number(threads), interOpNumThreads: 1, executionMode: 'sequential' };
const sessions = {};
for (const name of ['det', 'cls', 'rec']) {
  const file = { det: 'ppocrv5-mobile-det', cls: 'ppocrv5-cls', rec: 'ppocrv5-mobile-rec' }[name];
  sessions[name] = await ort.InferenceSession.create(path.join(folder, file + '.onnx'), options);
}
const plan = JSON.parse(fs.readFileSync(planFile, 'utf8')).map(([name, dims]) => {
  const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
  for (let i = 0; i < data.length; i++) data[i] = Math.random() * 2 - 1;
  return [sessions[name], new ort.Tensor('float32', data, dims)];
});
async function page() {
  for (const [s, t] of plan) await s.run({ [s.inputNames[0]]: t });
}
await page();
const t0 = process.hrtime.bigint();
for (let i = 0; i < Number(iterations); i++) await page();
console.log((Number(process.hrtime.bigint() - t0) / 1e6 / Number(iterations)).toFixed(3));
