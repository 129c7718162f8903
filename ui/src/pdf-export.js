import { invoke } from './core/ipc.js';

invoke('plugin:pdf-export|pdf_export_ready').catch(() => {});
