// llama.cpp's prefill and decode speed through node-llama-cpp, on the CPU:
//   node bench.mjs <model.gguf> <threads> <prompt tokens> <decode tokens> <rounds>
// Prints {"prefill_tps": ..., "decode_tps": ...}, the best of the rounds.
import { getLlama } from "node-llama-cpp";

const [modelPath, threads, promptLen, decodeLen, rounds] = process.argv.slice(2).map((v, i) => (i ? Number(v) : v));
const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });
const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
const context = await model.createContext({ contextSize: 1024, threads, batchSize: 512 });
const prompt = Array.from({ length: promptLen }, (_, i) => (i * 7919 + 11) % 150000);
let best = { prefill_tps: 0, decode_tps: 0 };
for (let r = 0; r < rounds; ++r) {
  const sequence = context.getSequence();
  const t0 = process.hrtime.bigint();
  let t1 = 0n;
  let n = 0;
  for await (const token of sequence.evaluate(prompt, { temperature: 0 })) {
    void token;
    if (n === 0) t1 = process.hrtime.bigint();
    if (++n > decodeLen) break;
  }
  const t2 = process.hrtime.bigint();
  best.prefill_tps = Math.max(best.prefill_tps, promptLen / (Number(t1 - t0) / 1e9));
  if (n > 1) best.decode_tps = Math.max(best.decode_tps, (n - 1) / (Number(t2 - t1) / 1e9));
  sequence.dispose();
}
console.log(JSON.stringify(best));
await context.dispose();
await model.dispose();
await llama.dispose();
