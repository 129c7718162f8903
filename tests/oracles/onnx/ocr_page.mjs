// The OCR pipeline of the attachments (detector, boxes, reading order,
// orientation, recogniser, greedy decoding) in f32 arithmetic over
// onnxruntime, as the reference for the program's own interpreter:
//   node ocr_page.mjs MODELS_FOLDER IMAGE.rgb
// IMAGE.rgb is a line "WIDTH HEIGHT" then 8-bit RGB rows. Prints the
// recognised lines as a JSON array of strings.
import fs from "node:fs";
import path from "node:path";
import ort from "onnxruntime-node";

const f = Math.fround;
const [folder, imageFile] = process.argv.slice(2);
const options = { intraOpNumThreads: 1, interOpNumThreads: 1 };
const session = (name) => ort.InferenceSession.create(path.join(folder, name + ".onnx"), options);
const det = await session("ppocrv5-mobile-det");
const rec = await session("ppocrv5-mobile-rec");
const cls = await session("ppocrv5-cls");

function dictionary() {
  const lines = fs.readFileSync(path.join(folder, "ppocrv5_dict.txt"), "utf8").split("\n").map((l) => l.replace(/\r$/, ""));
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  return ["", ...lines, " "];
}
const dict = dictionary();

function readImage(file) {
  const bytes = fs.readFileSync(file);
  const nl = bytes.indexOf(10);
  const [width, height] = bytes.subarray(0, nl).toString().trim().split(" ").map(Number);
  return { width, height, pixels: new Uint8Array(bytes.subarray(nl + 1)) };
}

function taps(inSize, outSize) {
  const ratio = f(inSize / outSize);
  const sratio = ratio < 1 ? 1 : ratio;
  const support = sratio;
  const out = [];
  for (let o = 0; o < outSize; o++) {
    const centre = f(f(o + 0.5) * ratio);
    let left = Math.floor(f(centre - support));
    left = Math.min(Math.max(left, 0), inSize - 1);
    let right = Math.ceil(f(centre + support));
    right = Math.min(Math.max(right, left + 1), inSize);
    const c = f(centre - 0.5);
    const w = [];
    let sum = 0;
    for (let i = left; i < right; i++) {
      const d = Math.abs(f(f(i - c) / sratio));
      const k = d < 1 ? f(1 - d) : 0;
      w.push(k);
      sum = f(sum + k);
    }
    if (sum !== 0) for (let k = 0; k < w.length; k++) w[k] = f(w[k] / sum);
    out.push({ left, w });
  }
  return out;
}

const toByte = (v) => Math.round(Math.min(Math.max(v, 0), 255));

function resize(img, width, height) {
  if (img.width === width && img.height === height) return img;
  const v = taps(img.height, height);
  const mid = new Float32Array(img.width * height * 3);
  const rowLen = img.width * 3;
  for (let y = 0; y < height; y++) {
    const base = y * rowLen;
    for (let k = 0; k < v[y].w.length; k++) {
      const wk = v[y].w[k];
      const src = (v[y].left + k) * rowLen;
      for (let i = 0; i < rowLen; i++) mid[base + i] = f(mid[base + i] + f(wk * img.pixels[src + i]));
    }
  }
  const h = taps(img.width, width);
  const pixels = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const acc = [0, 0, 0];
      for (let k = 0; k < h[x].w.length; k++) {
        const p = y * rowLen + (h[x].left + k) * 3;
        for (let c = 0; c < 3; c++) acc[c] = f(acc[c] + f(h[x].w[k] * mid[p + c]));
      }
      for (let c = 0; c < 3; c++) pixels[(y * width + x) * 3 + c] = toByte(acc[c]);
    }
  }
  return { width, height, pixels };
}

function crop(img, x, y, width, height) {
  const pixels = new Uint8Array(width * height * 3);
  for (let r = 0; r < height; r++)
    pixels.set(img.pixels.subarray(((y + r) * img.width + x) * 3, ((y + r) * img.width + x + width) * 3), r * width * 3);
  return { width, height, pixels };
}

function halfTurn(img) {
  const n = img.width * img.height;
  const pixels = new Uint8Array(n * 3);
  for (let i = 0; i < n; i++) pixels.set(img.pixels.subarray(i * 3, i * 3 + 3), (n - 1 - i) * 3);
  return { width: img.width, height: img.height, pixels };
}

function tensor(img, mean, std) {
  const plane = img.width * img.height;
  const data = new Float32Array(plane * 3);
  for (let i = 0; i < plane; i++)
    for (let c = 0; c < 3; c++) data[c * plane + i] = f(f(f(img.pixels[i * 3 + c] / 255) - mean[c]) / std[c]);
  return new ort.Tensor("float32", data, [1, 3, img.height, img.width]);
}
const centred = (img) => tensor(img, [0.5, 0.5, 0.5].map(f), [0.5, 0.5, 0.5].map(f));

async function run(s, t) {
  const out = await s.run({ [s.inputNames[0]]: t });
  return out[s.outputNames[0]];
}

const sat = (v) => (v > 0 ? Math.min(Math.trunc(v), 4294967295) : 0);
function detectionSide(s, side) {
  const r = Math.floor(sat(Math.trunc(f(s * side))) / 32) * 32;
  return r < 33 ? 32 : r;
}

function boxes(map, width, height) {
  const out = [];
  const visited = new Uint8Array(width * height);
  const t03 = f(0.3), t06 = f(0.6);
  for (let seed = 0; seed < width * height; seed++) {
    if (visited[seed] || !(map[seed] > t03)) continue;
    visited[seed] = 1;
    const stack = [seed];
    let count = 0, sum = 0, minr = Infinity, maxr = 0, minc = Infinity, maxc = 0;
    while (stack.length) {
      const p = stack.pop();
      count++;
      sum = f(sum + map[p]);
      const r = Math.floor(p / width), c = p % width;
      minr = Math.min(minr, r); maxr = Math.max(maxr, r); minc = Math.min(minc, c); maxc = Math.max(maxc, c);
      for (let dr = -1; dr <= 1; dr++)
        for (let dc = -1; dc <= 1; dc++) {
          if (!dr && !dc) continue;
          const rr = r + dr, cc = c + dc;
          if (rr < 0 || cc < 0 || rr >= height || cc >= width) continue;
          const q = rr * width + cc;
          if (!visited[q] && map[q] > t03) { visited[q] = 1; stack.push(q); }
        }
    }
    if (count < 12 || !(f(sum / count) > t06)) continue;
    const span = Math.min(maxr - minr, maxc - minc);
    const pad = Math.max(1, sat(Math.ceil(f(f(0.35) * span))));
    out.push({ x0: minc > pad ? minc - pad : 0, y0: minr > pad ? minr - pad : 0,
               x1: Math.min(maxc + pad, width - 1) + 1, y1: Math.min(maxr + pad, height - 1) + 1 });
  }
  const band = (b) => Math.floor((b.y0 + Math.floor((b.y1 - b.y0) / 2)) / 12);
  return out.sort((a, b) => band(a) - band(b) || a.x0 - b.x0);  // a stable sort
}

function decode(out) {
  const [, T, C] = out.dims;
  const data = out.data;
  let text = "", total = 0, count = 0, prev = -1;
  for (let t = 0; t < T; t++) {
    const row = data.subarray(t * C, (t + 1) * C);
    let k = 0, sum = 0;
    for (let c = 0; c < C; c++) { if (row[c] > row[k]) k = c; sum = f(sum + row[c]); }
    let conf = row[k];
    if (!(sum >= f(0.99) && sum <= f(1.01))) {
      let denom = 0;
      for (let c = 0; c < C; c++) denom = f(denom + f(Math.exp(f(row[c] - row[k]))));
      conf = f(1 / denom);
    }
    if (k > 0 && k < dict.length && prev !== k) { text += dict[k]; total = f(total + conf); count++; }
    prev = k;
  }
  const confidence = count ? f(total / count) : 0;
  return confidence >= 0.5 && text.trim() !== "" ? text : null;
}

const image = readImage(imageFile);
const { width: w, height: h } = image;
const s = Math.min(f(960 / Math.max(w, h)), 1);
const dw = detectionSide(s, w), dh = detectionSide(s, h);
const map = await run(det, tensor(resize(image, dw, dh), [0.485, 0.456, 0.406].map(f), [0.229, 0.224, 0.225].map(f)));
const lines = [];
const sx = f(w / dw), sy = f(h / dh);
for (const b of boxes(map.data, dw, dh)) {
  const X0 = Math.min(sat(f(b.x0 * sx)), w - 1), Y0 = Math.min(sat(f(b.y0 * sy)), h - 1);
  const X1 = Math.min(sat(f(b.x1 * sx)), w), Y1 = Math.min(sat(f(b.y1 * sy)), h);
  const bw = Math.max(X1 - X0, 0), bh = Math.max(Y1 - Y0, 0);
  if (bw < 4 || bh < 4) continue;
  let part = crop(image, X0, Y0, Math.min(w - X0, bw), Math.min(h - Y0, bh));
  const turn = await run(cls, centred(resize(part, 192, 48)));
  if (turn.dims.length === 2 && turn.dims[1] >= 2 && turn.data[1] > f(0.9) && turn.data[1] > turn.data[0]) part = halfTurn(part);
  const W = Math.min(Math.max(sat(Math.round(f(f(part.width * 48) / part.height))), 8), 2400);
  const out = await run(rec, centred(resize(part, W, 48)));
  if (out.dims.length !== 3) continue;
  const text = decode(out);
  if (text !== null) lines.push(text);
}
console.log(JSON.stringify(lines));
