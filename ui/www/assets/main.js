import { invoke, listen } from './ipc.js';
import { describe } from './notes-text.js';
import { vaultView, notesView } from './views.js';

const root = document.getElementById('root');
const status = document.createElement('p');
status.id = 'status';
status.setAttribute('role', 'status');
const say = (text) => { status.textContent = text; };
const bus = new EventTarget();
root.append(vaultView(say, bus), notesView(say, bus), status);

// This platform gives the host no last-input time: the page reports use, at
// most every ten seconds, so the idle lock counts from the last keystroke.
let lastReport = 0;
const activity = () => {
  const now = Date.now();
  if (now - lastReport < 10000) return;
  lastReport = now;
  invoke('plugin:vault-unlock|report_user_activity').catch(() => {});
};
for (const type of ['keydown', 'pointerdown', 'wheel']) window.addEventListener(type, activity, { passive: true });
listen('vault-lock-imminent', () => say('The vault locks in a moment for lack of activity'));

invoke('plugin:screen-capture|screen_capture_show_protected').catch((e) => say(describe(e)));
