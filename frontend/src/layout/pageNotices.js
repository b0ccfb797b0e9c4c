// Peers' nudges and private messages that the client could not show on the desktop (the browser
// transport without a notification server). The client keeps them until a page dismisses one;
// this page shows each as a toast that stays until its close button is pressed, and drops the
// ones another page dismissed. Title and text are a peer's words: they are shown as text only.

import { defineComponent, h } from 'vue';

const NoticeBody = defineComponent({
  props: { title: { type: String, default: '' }, body: { type: String, default: '' } },
  setup(props) {
    return () =>
      h('div', { 'data-test': 'page-notice' }, [
        h('p', { class: 'font-bold', 'data-test': 'page-notice-title' }, props.title),
        h('p', { class: 'whitespace-pre-wrap break-words', 'data-test': 'page-notice-body' }, props.body),
      ]);
  },
});

const toastIdOf = (id) => `page-notice-${id}`;

export function usePageNotices({ toast, api = window.hostAPI }) {
  const shown = new Set(); // notice ids with a toast on this page
  const droppedHere = new Set(); // closed because another page dismissed them

  function show(notice) {
    if (!notice || typeof notice.id !== 'number' || shown.has(notice.id)) return;
    shown.add(notice.id);
    toast.info(
      { component: NoticeBody, props: { title: String(notice.title ?? ''), body: String(notice.body ?? '') } },
      {
        id: toastIdOf(notice.id),
        timeout: false,
        closeOnClick: false,
        draggable: false,
        onClose: () => {
          shown.delete(notice.id);
          if (droppedHere.delete(notice.id)) return;
          api.dismissPageNotice(notice.id).catch((err) => console.error('关闭通知失败:', err));
        },
      },
    );
  }

  function drop(id) {
    if (!shown.has(id)) return;
    droppedHere.add(id);
    toast.dismiss(toastIdOf(id));
  }

  // What the client keeps now: shown when new here, and toasts it no longer keeps are dropped.
  async function refresh() {
    try {
      const list = await api.pageNotices();
      if (!Array.isArray(list)) return;
      const kept = new Set(list.map((n) => n?.id));
      for (const id of [...shown]) if (!kept.has(id)) drop(id);
      for (const notice of list) show(notice);
    } catch (err) {
      console.error('获取通知失败:', err);
    }
  }

  function start() {
    api.onPageNotice(show);
    api.onPageNoticeDismissed((payload) => drop(payload?.id));
    return refresh();
  }

  return { start, refresh };
}
