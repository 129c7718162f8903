import { invoke } from './ipc.js';
import { describe } from './notes-text.js';
import { vaultView, notesView } from './views.js';

const root = document.getElementById('root');
const status = document.createElement('p');
status.id = 'status';
status.setAttribute('role', 'status');
const say = (text) => { status.textContent = text; };
const bus = new EventTarget();
root.append(vaultView(say, bus), notesView(say, bus), status);

invoke('plugin:screen-capture|screen_capture_show_protected').catch((e) => say(describe(e)));
