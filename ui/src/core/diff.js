// A line diff of two texts: the lines both keep, those only the first has
// (removed) and those only the second has (added), in reading order. Long
// texts beyond the table's bound show as all removed, then all added.
const BOUND = 4_000_000;

export function lineDiff(before, after) {
  const a = String(before ?? '').split('\n');
  const b = String(after ?? '').split('\n');
  // The common head and tail are kept apart from the table.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const x = a.slice(head, a.length - tail), y = b.slice(head, b.length - tail);
  const out = a.slice(0, head).map((text) => ({ kind: 'same', text }));
  if (x.length * y.length > BOUND) {
    out.push(...x.map((text) => ({ kind: 'del', text })), ...y.map((text) => ({ kind: 'add', text })));
  } else {
    // Longest common subsequence, from the end.
    const m = x.length, n = y.length;
    const t = Array.from({ length: m + 1 }, () => new Uint32Array(n + 1));
    for (let i = m - 1; i >= 0; i--) for (let j = n - 1; j >= 0; j--) t[i][j] = x[i] === y[j] ? t[i + 1][j + 1] + 1 : Math.max(t[i + 1][j], t[i][j + 1]);
    let i = 0, j = 0;
    while (i < m && j < n) {
      if (x[i] === y[j]) { out.push({ kind: 'same', text: x[i] }); i++; j++; }
      else if (t[i + 1][j] >= t[i][j + 1]) out.push({ kind: 'del', text: x[i++] });
      else out.push({ kind: 'add', text: y[j++] });
    }
    while (i < m) out.push({ kind: 'del', text: x[i++] });
    while (j < n) out.push({ kind: 'add', text: y[j++] });
  }
  out.push(...a.slice(a.length - tail).map((text) => ({ kind: 'same', text })));
  return out;
}
