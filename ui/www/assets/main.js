import { invoke } from './ipc.js';
import { vaultView, notesView } from './views.js';

const root = document.getElementById('root');
const status = document.createElement('p');
status.id = 'status';
const say = (text) => { status.textContent = text; };
root.append(vaultView(say), notesView(say), status);

invoke('plugin:screen-capture|screen_capture_show_protected').catch((e) => say(String(e)));
