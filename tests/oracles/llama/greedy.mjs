// Greedy ids of llama.cpp through node-llama-cpp, on the CPU:
//   node greedy.mjs <out.json> <steps> <threads> <prompt ids, comma-separated> <model.gguf>...
// Writes {"<model path>": [ids...]}.
import fs from "node:fs";
import { getLlama } from "node-llama-cpp";

const [out, steps, threads, promptText, ...models] = process.argv.slice(2);
const prompt = promptText.split(",").map(Number);
const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });
const result = {};
for (const modelPath of models) {
  const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
  const context = await model.createContext({ contextSize: 64, threads: Number(threads), batchSize: 64 });
  const sequence = context.getSequence();
  const ids = [];
  for await (const token of sequence.evaluate(prompt, { temperature: 0 })) {
    ids.push(token);
    if (ids.length >= Number(steps)) break;
  }
  result[modelPath] = ids;
  await context.dispose();
  await model.dispose();
}
fs.writeFileSync(out, JSON.stringify(result));
await llama.dispose();
