import assert from 'node:assert/strict';

export { assert };

export const TOAST = '.Vue-Toastification__toast';

/** Waits for a toast of the kind with exactly this text. */
export async function expectToast(page, kind, text) {
  const toast = page.locator(`${TOAST}--${kind}`).filter({
    has: page.locator('.Vue-Toastification__toast-body', { hasText: text }),
  });
  await toast.first().waitFor({ timeout: 5000 });
  const bodies = await toast.locator('.Vue-Toastification__toast-body').allTextContents();
  assert.ok(
    bodies.some((b) => b.trim() === text),
    `toast ${kind} "${text}" not found among ${JSON.stringify(bodies)}`,
  );
}

export async function toastTexts(page) {
  return (await page.locator('.Vue-Toastification__toast-body').allTextContents()).map((t) => t.trim());
}

export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__double.calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

export async function waitForCall(page, cmd, count = 1, timeout = 5000) {
  await page.waitForFunction(
    ([c, n]) => window.__double.calls.filter((x) => x.cmd === c).length >= n,
    [cmd, count],
    { timeout },
  );
  return calls(page, cmd);
}

/** As waitForCall, polled from the test's side: usable while the page clock is installed. */
export async function pollCalls(page, cmd, count = 1, timeout = 5000) {
  const until = Date.now() + timeout;
  for (;;) {
    const list = await calls(page, cmd);
    if (list.length >= count) return list;
    if (Date.now() > until) throw new Error(`${cmd} called ${list.length} times, wanted ${count}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function waitForHash(page, hash, timeout = 5000) {
  await page.waitForFunction((h) => location.hash === h, `#${hash}`, { timeout });
}

export function setState(page, patch) {
  return page.evaluate((p) => window.__double.setState(p), patch);
}

export function setReply(page, cmd, plan) {
  return page.evaluate(([c, s]) => window.__double.setReply(c, s), [cmd, plan]);
}

export function emit(page, event, payload = null) {
  return page.evaluate(([e, p]) => window.__double.emit(e, p), [event, payload]);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function notifications(page) {
  return calls(page, 'show_notification').then((list) => list.map((c) => c.args));
}

export const servers = [
  { server_id: 'n1', server_name: 'Alpha' },
  { server_id: 'n2', server_name: 'Beta' },
];

export function connectedState(extra = {}) {
  return {
    deviceName: 'dev-1',
    servers,
    isConnected: true,
    connectedTime: Date.now() - 5000,
    connectedServerId: 'n1',
    connectedServerName: 'Alpha',
    connectedIp: '198.51.100.7',
    wexoConnectedStatus: 'connected',
    ...extra,
  };
}

export const disconnectedPatch = {
  isConnected: false,
  connectedTime: null,
  connectedServerId: null,
  connectedServerName: null,
  connectedIp: null,
  wexoDevices: [],
  wexoConnectedStatus: 'disconnected',
};

/**
 * Every visible text on the page whose contrast against what lies behind it is below `min`.
 * Colours are resolved through a canvas (so oklch and alpha values count as drawn); the
 * background is the element's own and its ancestors' fills composed down to the first opaque
 * one, over white. Toasts belong to their widget and are left out.
 */
export function lowContrastTexts(page, min = 4.5) {
  return page.evaluate((limit) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const rgba = (css) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = '#000';
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, below) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
    };
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const backgroundOf = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const fill = rgba(s.backgroundColor);
        const opacity = Number(s.opacity);
        if (fill[3] > 0) layers.push([fill[0], fill[1], fill[2], fill[3] * opacity]);
        if (fill[3] >= 1 && opacity >= 1) break;
      }
      let colour = [255, 255, 255, 1];
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const found = [];
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('.Vue-Toastification__container')) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim());
      if (own.length === 0) continue;
      const rect = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      // Screen-reader-only texts (1 px, clipped) are not seen.
      if (rect.width <= 1 || rect.height <= 1 || style.visibility === 'hidden') continue;
      let alpha = 1;
      for (let e = el; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
      if (alpha === 0) continue;
      const bg = backgroundOf(el);
      const fg = rgba(style.color);
      const text = over([fg[0], fg[1], fg[2], fg[3] * alpha], bg);
      const [hi, lo] = [lum(text), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < limit) found.push(`${own.join(' ').slice(0, 30)} (${ratio.toFixed(2)})`);
    }
    return found;
  }, min);
}
