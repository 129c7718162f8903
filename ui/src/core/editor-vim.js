// Vim's keys for the editor, when the vault's preference asks for them.
import { vim } from '@replit/codemirror-vim';

export const vimMode = () => vim();
