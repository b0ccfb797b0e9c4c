import { describe, expect, it } from 'vitest';
import { foldEntries, noticeEntries, stackCapacity } from '../../src/layout/pageNotices.js';

const tap = (id, who, extra = {}) => ({ id, title: '拍一拍通知', body: `${who} 拍了拍你`, at: id, ...extra });
const pm = (id, who, text) => ({ id, title: `私信来自 ${who}`, body: text, at: id });

describe('noticeEntries', () => {
  it.each([
    ['nudges of one sender merge, newest entry first', [tap(1, 'A'), tap(2, 'B'), tap(3, 'A')], [['A', [1, 3]], ['B', [2]]]],
    ['private messages never merge', [pm(1, 'A', 'x'), pm(2, 'A', 'x')], [['x', [2]], ['x', [1]]]],
    [
      'by address when the client gives one: one name from two addresses stays apart',
      [tap(1, 'A', { kind: 'tap', source: '172.23.0.3' }), tap(2, 'A', { kind: 'tap', source: '172.23.0.4' })],
      [['A', [2]], ['A', [1]]],
    ],
    [
      'a private message that reads like a nudge is not one when the kind says so',
      [tap(1, 'A'), { ...tap(2, 'A'), kind: 'message' }],
      [['A', [2]], ['A', [1]]],
    ],
    ['records without a numeric id are left out', [tap(1, 'A'), { id: 'x', title: 't', body: 'b' }, null], [['A', [1]]]],
    ['order of arrival is the id, not the list order', [tap(3, 'A'), tap(1, 'A'), pm(2, 'B', 'y')], [['A', [1, 3]], ['y', [2]]]],
  ])('%s', (_what, list, expected) => {
    const got = noticeEntries(list).map((e) => [e.body.replace(' 拍了拍你', ''), e.ids]);
    expect(got).toEqual(expected);
  });

  it('a merged entry counts its nudges and carries the cut mark of its kind', () => {
    const [entry] = noticeEntries([tap(1, 'A'), tap(2, 'A'), tap(3, 'A')]);
    expect(entry.count).toBe(3);
    const [cut] = noticeEntries([{ ...pm(1, 'A', 'x'), cut: true }]);
    expect(cut.cut).toBe(true);
  });
});

describe('stack capacity and folding', () => {
  it.each([
    [600, 4],
    [768, 6],
    [100, 1],
    [0, 1],
  ])('a %i px window holds %i entries', (h, n) => {
    expect(stackCapacity(h)).toBe(n);
  });

  it.each([
    // entries, capacity, shown, folded
    [3, 4, 3, 0],
    [4, 4, 4, 0],
    [5, 4, 3, 2],
    [20, 4, 3, 17],
    [2, 1, 1, 1],
  ])('%i entries in %i slots: %i shown, %i folded', (count, capacity, shown, folded) => {
    const entries = Array.from({ length: count }, (_, i) => ({ key: String(i) }));
    const r = foldEntries(entries, capacity);
    expect(r.shown).toHaveLength(shown);
    expect(r.folded).toBe(folded);
    expect(r.shown[0]).toBe(entries[0]);
  });
});
