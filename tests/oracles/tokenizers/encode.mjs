// Encodes each string of a JSON table with a tokenizer.json, with special
// tokens recognised and with them split, and decodes the ids back. Split
// special tokens are plain text: the same file without its special added
// tokens gives their ids.
//   node encode.mjs <tokenizer.json> <strings.json> <out.json>
import { readFileSync, writeFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [tokPath, stringsPath, outPath] = process.argv.slice(2);
const json = JSON.parse(readFileSync(tokPath, "utf8"));
const strings = JSON.parse(readFileSync(stringsPath, "utf8"));
const off = new Tokenizer(json, {});
const plain = { ...json, added_tokens: json.added_tokens.filter((t) => !t.special) };
const on = new Tokenizer(plain, {});
const out = strings.map((s) => {
  const a = off.encode(s, { add_special_tokens: true }).ids;
  const b = on.encode(s, { add_special_tokens: true }).ids;
  return {
    off: a,
    on: b,
    decoded: a.length === 0 ? "" : off.decode(a, { skip_special_tokens: false, clean_up_tokenization_spaces: false }),
    decoded_skip: a.length === 0 ? "" : off.decode(a, { skip_special_tokens: true, clean_up_tokenization_spaces: false }),
  };
});
writeFileSync(outPath, JSON.stringify(out));
