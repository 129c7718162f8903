// Builds notes' index entries off the page's thread: a long note's entry
// takes a while, and a save should not hold the typing up for it.
import { indexEntry } from './core/indexer.js';

self.onmessage = ({ data: { ask, noteId, text } }) => {
  try {
    const entry = indexEntry(noteId, text);
    self.postMessage({ ask, entry, shape: JSON.stringify(entry) });
  } catch (e) {
    self.postMessage({ ask, error: String(e?.message ?? e) });
  }
};
