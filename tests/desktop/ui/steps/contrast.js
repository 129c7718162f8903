// The contrast of the text on the page, measured as the theme validator
// measures it (WCAG relative luminance, (lighter + 0.05) / (darker + 0.05)):
// every visible element that shows text, against the background it is drawn
// on (its own and its ancestors' backgrounds composed). Text in the
// validator's secondary colour (--ink-2) needs 3, every other text 4.5;
// disabled controls are left out, as they are meant to read faded.
const rgbaOf = (text) => {
  const m = /rgba?\(([^)]+)\)/.exec(text ?? '');
  if (!m) return null;
  const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
  return [r, g, b, a];
};
const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
const luminance = ([r, g, b]) => {
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
const contrastOf = (x, y) => { const a = luminance(x), b = luminance(y); return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); };
const backgroundOf = (node) => {
  const layers = [];
  for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
    const c = rgbaOf(getComputedStyle(n).backgroundColor);
    if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
  }
  let bg = [255, 255, 255, 1];
  if (!layers.length || layers[layers.length - 1][3] < 1) bg = rgbaOf(getComputedStyle(document.documentElement).backgroundColor) ?? bg;
  for (const c of layers.reverse()) bg = over(c, bg);
  return bg;
};
const shownText = (n) => {
  if (['INPUT', 'SELECT', 'TEXTAREA'].includes(n.tagName)) return n.type === 'hidden' || n.type === 'file' ? '' : (n.value || '');
  return [...n.childNodes].filter((c) => c.nodeType === 3).map((c) => c.textContent).join('').trim();
};
const lowContrast = (where) => {
  const probe = document.createElement('span');
  probe.style.color = 'var(--ink-2)';
  document.body.append(probe);
  const secondaryColour = getComputedStyle(probe).color;
  probe.remove();
  const bad = [];
  let checked = 0;
  for (const n of document.querySelectorAll('body *')) {
    if (n.closest('[hidden], svg, script, style') || n.disabled || n.closest(':disabled')) continue;
    const text = shownText(n);
    if (!text || !n.getClientRects().length) continue;
    const style = getComputedStyle(n);
    if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
    const r = n.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || r.bottom < 0 || r.top > innerHeight || r.right < 0 || r.left > innerWidth) continue;
    const bg = backgroundOf(n);
    const fg = over(rgbaOf(style.color), bg);
    const ratio = contrastOf(fg, bg);
    const min = style.color === secondaryColour ? 3 : 4.5;
    checked++;
    if (ratio < min) bad.push({ where, text: text.slice(0, 40), color: style.color, background: `rgb(${bg.slice(0, 3).map(Math.round).join(', ')})`, ratio: Math.round(ratio * 100) / 100 });
  }
  return { checked, bad };
};
