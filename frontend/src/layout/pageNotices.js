// Peers' nudges and private messages that the client could not show on the desktop (no
// notification server, or one that refused). The client keeps them until a page dismisses one;
// this page shows them in a stack of its own beside the page, never over it, and drops the ones
// another page dismissed. Title and text are a peer's words: they are shown as text only.
//
// The stack is built from the kept list by noticeEntries: nudges from one sender merge into one
// entry with a count; when more entries are kept than fit on the screen, the older ones fold
// into one "还有 N 条" entry that opens the whole list.

import { reactive } from 'vue';

const TAP_TITLE = '拍一拍通知';

// Height of one folded (clamped) notice and of the stack's head, in CSS pixels: what decides
// how many entries are a screen's worth.
export const NOTICE_SLOT_PX = 112;
export const STACK_HEAD_PX = 48;

function isNudge(n) {
  return n.kind === 'tap' || (n.kind === undefined && n.title === TAP_TITLE);
}

// Who sent it, as far as merging goes: the address when the client gave one, else the text
// (the same peer's nudges read the same).
function senderKey(n) {
  return typeof n.source === 'string' && n.source !== '' ? `src:${n.source}` : `text:${n.body}`;
}

/**
 * The entries of the stack, newest first: { key, ids, title, body, count, at, cut }. A nudge
 * joins the newest entry of nudges from its sender; everything else is an entry of its own.
 */
export function noticeEntries(list) {
  const entries = [];
  const nudgeEntry = new Map();
  const sorted = [...list].filter((n) => n && typeof n.id === 'number').sort((a, b) => a.id - b.id);
  for (const n of sorted) {
    const base = {
      title: String(n.title ?? ''),
      body: String(n.body ?? ''),
      at: n.at ?? 0,
      cut: n.cut === true,
    };
    if (isNudge(n)) {
      const key = senderKey(n);
      const entry = nudgeEntry.get(key);
      if (entry) {
        entry.ids.push(n.id);
        entry.count += 1;
        Object.assign(entry, { title: base.title, body: base.body, at: base.at, newest: n.id });
        continue;
      }
      const fresh = { key: `tap-${n.id}`, ids: [n.id], count: 1, newest: n.id, ...base };
      nudgeEntry.set(key, fresh);
      entries.push(fresh);
    } else {
      entries.push({ key: `n-${n.id}`, ids: [n.id], count: 1, newest: n.id, ...base });
    }
  }
  return entries.sort((a, b) => b.newest - a.newest);
}

/** How many entries a screen of that height holds (one slot is the fold entry when needed). */
export function stackCapacity(viewportHeight) {
  return Math.max(1, Math.floor((viewportHeight - STACK_HEAD_PX) / NOTICE_SLOT_PX));
}

/** The shown entries and the number folded away, for a stack of `capacity` slots. */
export function foldEntries(entries, capacity) {
  if (entries.length <= capacity) return { shown: entries, folded: 0 };
  const keep = Math.max(1, capacity - 1);
  return { shown: entries.slice(0, keep), folded: entries.length - keep };
}

export function usePageNotices({ api = window.hostAPI } = {}) {
  // Kept notices by id, as the client sent them.
  const state = reactive({ list: [] });

  function add(notice) {
    if (!notice || typeof notice.id !== 'number') return;
    if (state.list.some((n) => n.id === notice.id)) return;
    state.list.push(notice);
  }

  function drop(id) {
    state.list = state.list.filter((n) => n.id !== id);
  }

  // Dismissed here: the client tells the other pages, which then drop them too.
  async function dismiss(ids) {
    const gone = new Set(ids);
    state.list = state.list.filter((n) => !gone.has(n.id));
    await Promise.all(
      ids.map((id) => api.dismissPageNotice(id).catch((err) => console.error('关闭通知失败:', err))),
    );
  }

  function dismissAll() {
    return dismiss(state.list.map((n) => n.id));
  }

  // What the client keeps now: new ones are shown, ones it no longer keeps are dropped.
  async function refresh() {
    try {
      const list = await api.pageNotices();
      if (!Array.isArray(list)) return;
      const kept = new Set(list.map((n) => n?.id));
      state.list = state.list.filter((n) => kept.has(n.id));
      for (const notice of list) add(notice);
    } catch (err) {
      console.error('获取通知失败:', err);
    }
  }

  function start() {
    api.onPageNotice(add);
    api.onPageNoticeDismissed((payload) => drop(payload?.id));
    return refresh();
  }

  return { state, start, refresh, dismiss, dismissAll };
}
