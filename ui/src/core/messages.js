// What the status line says for an error record: one sentence a kind, in
// plain words. The record's kind itself is kept for the diagnostics page.

// Counts in words: "1 note", "2 notes".
export function count(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

export const ERROR_SENTENCES = {
  // The vault and its session
  SlotNotUnlocked: 'The vault is locked. Unlock it to go on.',
  VaultNotUnlocked: 'The vault is locked. Unlock it to go on.',
  NotUnlocked: 'The vault is locked. Unlock it to go on.',
  Locked: 'The vault is locked. Unlock it to go on.',
  VaultLocked: 'The vault is locked. Unlock it to go on.',
  VaultAlreadyUnlocked: 'This vault is already open.',
  VaultNotFound: 'That vault is not on this device any more.',
  VaultAccountUnknown: 'This vault belongs to an account this device does not know.',
  UnlockInProgress: 'The vault is still being unlocked. Wait a moment and try again.',
  VaultRecoveryInProgress: 'The vault is being recovered. Wait until that is done.',
  VaultOpenAsImportSource: 'The vault is open as an import source. Close the import first.',
  VaultUpgradedUnsupported: 'This vault was made by a newer version of Zuvo. Update Zuvo to open it.',
  InvalidVaultMeta: 'The vault’s key file cannot be read. Restore it from a backup.',
  KdfMemoryExceedsHostCapability: 'This device has too little memory to open this vault.',
  // Notes
  NoteNotFound: 'That note is not in the vault any more.',
  InvalidNoteId: 'That is not a note of this vault.',
  NoteAlreadyExists: 'A note with that id already exists.',
  PlaintextTooLarge: 'The note is too large to save. Split it into smaller notes.',
  CannotDecrypt: 'The note cannot be opened: its file is damaged. Restore it from its history or a backup.',
  InvalidPlaintextEncoding: 'The note’s text cannot be read.',
  NotesDirNotADirectory: 'The vault’s notes folder is missing or damaged.',
  BaseMismatch: 'The note changed elsewhere; your edit is still in the editor.',
  LiveSessionOpen: 'The note is being edited live with others. Try again when that session ends.',
  InvalidBaseHash: 'The note could not be saved safely. Try saving again.',
  BatchTooLarge: 'Too many notes at once. Try fewer.',
  CommittedPendingPublish: 'The notes were saved; they will be synced shortly.',
  // Attachments and files
  AttachmentNotFound: 'That file is not in the vault any more.',
  CorpusIncomplete: 'This device does not hold every synced note yet, so it cannot tell which files are unused. Sync, then try again.',
  UnsupportedType: 'Zuvo cannot read files of this type.',
  InvalidDestination: 'That place cannot be written to. Choose another folder.',
  TargetAlreadyExists: 'Something of that name is already there. Choose another name.',
  InvalidFolder: 'That is not a folder name Zuvo can use.',
  NoSpace: 'The disk is full. Free some space and try again.',
  StorageFull: 'The disk is full. Free some space and try again.',
  PermissionDenied: 'Zuvo may not write there. Choose another place.',
  // Sharing
  SharedVaultFull: 'This shared vault is full: it holds its owner and at most six other people. Remove someone before inviting another person.',
  RetiredKeysUnreadable: 'The vault’s file of former keys (vault.retired-keys in the vault’s folder) cannot be read, so its keys cannot change. Check the disk and that file, then try again.',
  // The index
  PersistIo: 'The note index could not be saved; it is built again at the next unlock.',
  // AI work
  NotReady: 'No AI model is ready. Set a model server or a provider in Settings.',
  FeatureOff: 'AI features are switched off for this vault.',
  AiDisabled: 'AI features are off for this vault; turn on "AI features" under Settings → AI and external access.',
  NoModel: 'No AI model is chosen.',
  InferenceFailed: 'The AI model could not answer. Try again.',
  Timeout: 'The AI model took too long to answer.',
  Unreachable: 'The AI server could not be reached.',
  Refused: 'The AI server refused the connection. Is it running?',
  RemoteBarred: 'This work may not go to a remote provider.',
  ConsentMissing: 'Allow this device to use the AI provider first.',
  NoCredential: 'The AI provider has no key in this vault.',
  Unauthorized: 'The AI provider did not accept the key.',
  QuotaExhausted: 'The AI provider’s quota is used up.',
  PolicyRefused: 'The AI provider declined to answer.',
  EmptyCompletion: 'The AI model gave an empty answer.',
  Deferred: 'The AI work was stopped.',
  RequestRejected: 'The AI provider rejected the request.',
  // General
  Io: 'The disk could not be read or written. Try again; if it keeps failing, check the disk.',
  IoError: 'The disk could not be read or written. Try again; if it keeps failing, check the disk.',
  JoinFailure: 'Something went wrong inside Zuvo. Try again; the diagnostics page has the details.',
  InvalidArgs: 'Zuvo did not understand that request.',
  BadRequest: 'Zuvo did not understand that request.',
  InvalidId: 'That id is not one Zuvo knows.',
  NotFound: 'That is not there any more.',
  NotConfigured: 'That is not set up yet.',
  NotAvailable: 'That is not available right now.',
  NotBuiltForThisPlatform: 'That is not available on this system.',
  Unsupported: 'That is not available on this system.',
  unsupported: 'That is not available on this system.',
  UnknownCommand: 'This version of Zuvo cannot do that.',
  Cancelled: 'Stopped.',
  ExportRuntime: 'The export could not be started.',
};

// A kind missing from the table still reads as words, never as an
// identifier: "SomeNewKind" becomes "Some new kind.", "NotAMember" "Not a
// member." (a capital before a capitalised word of three letters or more
// ends a word of its own: "IDs" stays one).
export function wordsOf(kind) {
  const text = String(kind).replace(/[_-]+/g, ' ').replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z])(?=[A-Z][a-z]{2})/g, '$1 ').trim().toLowerCase();
  return text ? `${text[0].toUpperCase()}${text.slice(1)}.` : 'Something went wrong.';
}

// The host's refusals that are plain text rather than records.
const REFUSED_BY_ACL = /not allowed by ACL/;
// The command layer's refusal of an argument it could not decode.
const INVALID_ARGS = /^invalid args `/;

export function errorSentence(error) {
  if (error && typeof error === 'object' && 'kind' in error) return ERROR_SENTENCES[error.kind] ?? wordsOf(error.kind);
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (REFUSED_BY_ACL.test(text)) return 'This window cannot do that. Use the main window.';
  if (INVALID_ARGS.test(text)) return ERROR_SENTENCES.InvalidArgs;
  if (text in ERROR_SENTENCES) return ERROR_SENTENCES[text];
  if (text) return text;
  return 'Something went wrong.';
}

// The kind a record carries, for the diagnostics page.
export function errorKind(error) {
  if (error && typeof error === 'object' && 'kind' in error) return String(error.kind);
  if (error instanceof Error) return error.name;
  return typeof error === 'string' ? error : 'unknown';
}
