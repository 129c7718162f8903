// Builds notes' index entries off the page's thread: a long note's entry
// takes a while, and a save should not hold the typing up for it. The
// answer is the entry as JSON: the page sends it on as it is.
import { entryForSave } from './core/indexer.js';

self.onmessage = ({ data: { ask, noteId, text } }) => {
  try {
    self.postMessage({ ask, ...entryForSave(noteId, text) });
  } catch (e) {
    self.postMessage({ ask, error: String(e?.message ?? e) });
  }
};
