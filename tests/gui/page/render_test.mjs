// The reconciling renderer's keyed diff.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffKeys, stableSet } from '../../../web/render.js';

test('keyed diff', () => {
  for (const [name, oldKeys, newKeys, from, removed] of [
    ['same', ['a', 'b', 'c'], ['a', 'b', 'c'], [0, 1, 2], []],
    ['empty to some', [], ['a', 'b'], [-1, -1], []],
    ['some to empty', ['a', 'b'], [], [], [0, 1]],
    ['one inserted', ['a', 'c'], ['a', 'b', 'c'], [0, -1, 1], []],
    ['one removed', ['a', 'b', 'c'], ['a', 'c'], [0, 2], [1]],
    ['reversed', ['a', 'b', 'c'], ['c', 'b', 'a'], [2, 1, 0], []],
    ['moved and replaced', ['a', 'b', 'c'], ['c', 'x', 'a'], [2, -1, 0], [1]],
    ['a key twice in the new list is reused once', ['a', 'b'], ['a', 'a', 'b'], [0, -1, 1], []],
    ['a key twice in the old list: the first is reused, the second removed', ['a', 'a'], ['a'], [0], [1]],
  ]) {
    assert.deepEqual(diffKeys(oldKeys, newKeys), { from, removed }, name);
  }
});

test('children already in order stay where they are', () => {
  for (const [name, from, stay] of [
    ['all in order', [0, 1, 2], [0, 1, 2]],
    ['all new', [-1, -1], []],
    ['one moved to the front', [2, 0, 1], [1, 2]],
    ['reversed: one stays', [2, 1, 0], [2]],
    ['new ones between', [0, -1, 1, -1, 2], [0, 2, 4]],
    ['a swap in the middle', [0, 2, 1, 3], [0, 2, 3]],
  ]) {
    assert.deepEqual([...stableSet(from)].sort((a, b) => a - b), stay, name);
  }
});
