import { invoke } from './ipc.js';

invoke('plugin:pdf-export|pdf_export_ready').catch(() => {});
