// Helpers for secrets typed into the page: the value is taken out of its
// field at once and the field emptied, so no copy stays in the document.
export function takeSecret(input) {
  const value = input.value;
  input.value = '';
  return value;
}

// A rough strength hint for a new password: length and character classes.
// The host enforces its own minimum; this only guides the person typing.
export function strengthHint(password) {
  const length = [...password].length;
  if (length === 0) return { score: 0, text: '' };
  let classes = 0;
  for (const re of [/[a-z]/, /[A-Z]/, /[0-9]/, /[^A-Za-z0-9]/]) if (re.test(password)) classes++;
  const words = password.trim().split(/\s+/).length;
  let score = length >= 20 || (words >= 4 && length >= 16) ? 3 : length >= 14 ? 2 : length >= 12 ? 1 : 0;
  if (score < 3 && classes >= 3 && length >= 12) score++;
  const text = ['Too short: use 12 or more characters', 'Weak: longer is better', 'Fair', 'Strong'][score];
  return { score, text };
}

// Picks `count` distinct word positions of a phrase for the person to type
// back, in ascending order. `random` answers a float in [0, 1).
export function pickConfirmPositions(length, count = 3, random = Math.random) {
  const n = Math.min(count, length);
  const chosen = new Set();
  while (chosen.size < n) chosen.add(Math.floor(random() * length));
  return [...chosen].sort((a, b) => a - b);
}

// True when every asked word was typed back (case and surrounding spaces
// ignored).
export function confirmWords(phrase, positions, answers) {
  return positions.length > 0 && positions.every((p, i) =>
    typeof answers[i] === 'string' && answers[i].trim().toLowerCase() === String(phrase[p]).toLowerCase());
}
