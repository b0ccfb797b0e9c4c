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
