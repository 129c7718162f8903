// Palettes and layouts the interface keeps: the variable-name filter a theme
// passes before it touches the page, and the graph's stored positions.

// A custom property this page lets a theme set: "--" then letters, digits,
// "_" or "-", never the reserved "--_" prefix, at most 66 bytes.
export function allowedVariable(name) {
  return typeof name === 'string' && /^--[A-Za-z0-9_-]{1,64}$/.test(name) && !name.startsWith('--_');
}

// Only texts without the characters that could end a declaration.
export function allowedValue(value) {
  return typeof value === 'string' && value.length <= 200 && !/[;{}<>\\]|url\(|expression\(/i.test(value);
}

// The entries of a palette that may be applied, in name order.
export function sanitisedEntries(palette) {
  return Object.keys(palette ?? {}).sort().filter((k) => allowedVariable(k) && allowedValue(palette[k]))
    .map((k) => [k, palette[k]]);
}

// The graph layout text: {"version":1,"positions":{id:[x,y]}}; anything else
// (or nothing stored) gives no positions, and the layout is computed anew.
export function parseLayout(text) {
  if (typeof text !== 'string') return null;
  try {
    const v = JSON.parse(text);
    if (v?.version !== 1 || typeof v.positions !== 'object' || v.positions === null) return null;
    const out = {};
    for (const [id, p] of Object.entries(v.positions)) {
      if (Array.isArray(p) && p.length === 2 && p.every(Number.isFinite)) out[id] = [p[0], p[1]];
    }
    return out;
  } catch { return null; }
}

export function layoutText(positions) {
  return JSON.stringify({ version: 1, positions });
}

// Points on a circle for the notes without a stored position.
export function circleLayout(ids, width, height, known = {}) {
  const out = { ...known };
  const missing = ids.filter((id) => !out[id]);
  const r = Math.max(40, Math.min(width, height) / 2 - 30);
  missing.forEach((id, i) => {
    const a = (2 * Math.PI * i) / Math.max(1, missing.length);
    out[id] = [Math.round(width / 2 + r * Math.cos(a)), Math.round(height / 2 + r * Math.sin(a))];
  });
  return out;
}
