import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createContext } from '../src/core/context.js';

// The host's answer to "is the vault unlocked?", held until the test lets it go.
function heldAnswers() {
  const pending = [];
  globalThis.fetch = () => new Promise((ok) => pending.push(ok));
  return (value) => pending.shift()({ ok: true, text: async () => JSON.stringify(value) });
}
const settle = () => new Promise((ok) => setTimeout(ok, 0));

test('a command refused as locked takes the interface back to the locked screen', async () => {
  const answer = heldAnswers();
  const line = { textContent: '', dataset: {} };
  const ctx = createContext(line);
  ctx.state.set('unlocked', true);
  ctx.fail({ kind: 'VaultNotUnlocked' });
  answer(false);
  await settle();
  assert.equal(ctx.state.get('unlocked'), false);
  assert.equal(line.textContent, 'The vault was locked');
});

test('the answer arriving after a view has said why the vault locked leaves its sentence', async () => {
  const answer = heldAnswers();
  const line = { textContent: '', dataset: {} };
  const ctx = createContext(line);
  ctx.state.set('unlocked', true);
  ctx.fail({ kind: 'VaultNotUnlocked' });
  ctx.state.set('unlocked', false);
  ctx.say('This vault was re-keyed on another device and is locked');
  answer(false);
  await settle();
  assert.equal(line.textContent, 'This vault was re-keyed on another device and is locked');
});

test('a command refused by the lock after the interface went to the locked screen leaves the status line', () => {
  heldAnswers();
  const line = { textContent: '', dataset: {} };
  const ctx = createContext(line);
  ctx.say('This vault was re-keyed on another device and is locked');
  ctx.fail({ kind: 'VaultNotUnlocked' });
  assert.equal(line.textContent, 'This vault was re-keyed on another device and is locked');
  assert.equal(ctx.state.get('errors').length, 1, 'still kept for the diagnostics page');
  ctx.fail({ kind: 'WrongPassword' });
  assert.notEqual(line.textContent, 'This vault was re-keyed on another device and is locked');
});

test('an answer given before the vault was locked and unlocked again leaves it unlocked', async () => {
  const answer = heldAnswers();
  const line = { textContent: '', dataset: {} };
  const ctx = createContext(line);
  ctx.state.set('unlocked', true);
  ctx.fail({ kind: 'VaultNotUnlocked' });
  ctx.state.set('unlocked', false);
  ctx.say('This vault was re-keyed on another device and is locked');
  ctx.state.set('unlocked', true);
  ctx.say('Unlocked');
  answer(false);
  await settle();
  assert.equal(ctx.state.get('unlocked'), true);
  assert.equal(line.textContent, 'Unlocked');
});
