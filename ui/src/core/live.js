// Co-editing helpers of the editor: splices from the live session (UTF-16
// positions over the text the editor last had from it, as CodeMirror
// counts), the one change that turns the editor's text into a merged one,
// and the peers' carets as their presence frames leave them.

// Whether the vault syncs, so a note opens for co-editing.
export function syncsLive(status) {
  return !!status && typeof status === 'object' && !['not_enrolled', 'disabled'].includes(status.state);
}

// The splices applied right to left, each over the same old text.
export function applySplices(text, splices) {
  let out = text;
  for (const s of [...splices].sort((a, b) => b.from - a.from)) out = out.slice(0, s.from) + s.insert + out.slice(s.to);
  return out;
}

// As CodeMirror changes (positions in the document before all of them).
export function spliceChanges(splices) {
  return [...splices].sort((a, b) => a.from - b.from).map((s) => ({ from: s.from, to: s.to, insert: s.insert }));
}

// The smallest single change from `a` to `b`: shared head and tail stay.
export function diffChange(a, b) {
  if (a === b) return null;
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
  return { from: start, to: a.length - end, insert: b.slice(start, b.length - end) };
}

// Who an actor id is, as resolve_identity answers: a member's name, the
// name given to one of this user's devices or its short code, or nothing.
export function identityLabel(who) {
  if (who?.kind === 'Person') return who.name;
  if (who?.kind === 'Device') return who.name ? who.name : `Device ${who.code}`;
  return '';
}

// Peers by actor id; a frame of another note is ignored, a leave removes.
// A frame without a label is shown by the name resolved for its actor.
export function updatePeers(peers, frame, noteId, names = new Map()) {
  const next = new Map(peers);
  if (!frame || frame.noteId !== noteId) return next;
  if (frame.frameType === 'leave') next.delete(frame.actorId);
  else next.set(frame.actorId, { label: frame.label ?? (names.get(frame.actorId) || 'Someone'), cursor: frame.cursor, selection: frame.selection });
  return next;
}

// The peers again with `actor` shown as `name` where its frames carried no label.
export function renamePeer(peers, actor, name) {
  const next = new Map(peers);
  const p = next.get(actor);
  if (p && name && p.label === 'Someone') next.set(actor, { ...p, label: name });
  return next;
}

// "Ana: line 3" for each peer whose caret is known.
export function peerLines(peers, text) {
  const out = [];
  for (const [actor, p] of peers) {
    const at = p.cursor ?? p.selection?.head;
    if (typeof at !== 'number') continue;
    const line = text.slice(0, Math.min(at, text.length)).split('\n').length;
    out.push({ actor, text: `${p.label}: line ${line}` });
  }
  return out;
}
