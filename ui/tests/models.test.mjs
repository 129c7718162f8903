import test from 'node:test';
import assert from 'node:assert/strict';
import { capabilityLines, downloadErrorText, downloadOffered, progressText, storeErrorText } from '../src/views/models.js';

test('store and download errors read as sentences; others fall through', () => {
  assert.match(storeErrorText('InsideVaultTree'), /vaults folder/);
  assert.match(storeErrorText({ Io: { kind: 'NotFound' } }), /no such file/);
  assert.equal(storeErrorText('NotReady'), null);
  const cases = [
    [{ reason: 'NotGguf' }, 'generation', 'That file is not a GGUF model file; this role needs a Qwen2 model in GGUF form.'],
    [{ reason: 'OtherArchitecture', found: 'llama' }, 'tag', 'That GGUF file holds a llama model; this role needs a Qwen2 model.'],
    [{ reason: 'OtherArchitecture', found: 'qwen2' }, 'transcription', 'That GGUF file holds a qwen2 model; this role needs a Whisper model.'],
    [{ reason: 'OtherArchitecture', found: '' }, 'generation',
      'That GGUF file holds a model that does not name its architecture; this role needs a Qwen2 model.'],
    [{ reason: 'CompanionMissing', file: 'config.json' }, 'transcription',
      'config.json is missing: put the model\'s config.json in the same folder as the model file.'],
  ];
  for (const [why, role, sentence] of cases) assert.equal(storeErrorText({ UnusableModel: why }, role), sentence);
  assert.match(downloadErrorText({ kind: 'download', detail: { kind: 'http_status', detail: 404 } }), /404/);
  assert.match(downloadErrorText({ kind: 'store', detail: 'DigestMismatch' }), /not the expected/);
  assert.equal(downloadErrorText({ kind: 'download', detail: { kind: 'cancelled' } }), 'Download cancelled.');
  assert.equal(downloadErrorText('x'), null);
});

test('the report and the progress in words', () => {
  assert.deepEqual(capabilityLines({
    generation: { available: true, cause: null },
    transcription: { available: false, cause: 'remote_barred' },
    auto_tag: { available: false, cause: 'consent_missing' },
  }), ['Text generation: ready', 'Transcription: only a provider elsewhere is set up', 'Tag suggestions: consent missing']);
  assert.equal(progressText({ downloaded: 1048576, total: 353370112 }), '1.0 of 337.0 MiB');
});

test('the seed outline in words', async () => {
  const { seedErrorText, seedSummary } = await import('../src/views/memory-seed.js');
  assert.equal(seedErrorText({ kind: 'AiDisabled' }), 'AI features are switched off for this vault.');
  assert.equal(seedErrorText({ kind: 'Unknown' }), null);
  assert.equal(seedSummary({ notes: 3, folders: 2, tags: 4, excludedNotes: 1, titlesOmitted: 0, chars: 90 }),
    '3 notes in 2 folders, 4 tags, 1 left out from excluded folders; 90 characters.');
});

test('a build without a download host offers no download, and asking starts none', async () => {
  for (const [what, answer, offered] of [
    ['an empty table', { kind: 'unknown_artifact' }, false],
    ['the tag model listed', { kind: 'store', detail: 'InvalidRole' }, true],
    ['an answer of another kind', new Error('no channel'), true],
  ]) {
    const asked = [];
    const call = async (...a) => { asked.push(a); throw answer; };
    assert.equal(await downloadOffered(call), offered, what);
    assert.deepEqual(asked, [['local-inference', 'download_model', { artifact: 'tag', downloadId: '' }]], what);
  }
});
