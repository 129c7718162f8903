// Parses GGUF files with @huggingface/gguf and prints, per file, the version,
// the metadata and the tensor directory as JSON (big integers as strings).
//   node parse.mjs <out.json> <file.gguf>...
import { writeFileSync } from "node:fs";
import { gguf } from "@huggingface/gguf";

const [outPath, ...files] = process.argv.slice(2);
const big = (_, v) => (typeof v === "bigint" ? v.toString() : v);
const out = {};
for (const file of files) {
  const r = await gguf(file, { allowLocalFile: true });
  const { version, tensor_count, kv_count, ...metadata } = r.metadata;
  out[file] = {
    version,
    tensor_count,
    kv_count,
    metadata,
    tensorDataOffset: r.tensorDataOffset,
    tensors: r.tensorInfos.map((t) => ({ name: t.name, shape: t.shape, dtype: t.dtype, offset: t.offset })),
  };
}
writeFileSync(outPath, JSON.stringify(out, big));
