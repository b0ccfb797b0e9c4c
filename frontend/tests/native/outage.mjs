// The page of a real client held open through outages (started by tests/recovery_e2e/page_outage.sh
// inside the client's namespace, with the page address in ZUL_PAGE_URL). It connects to the node
// once, by the node list's own buttons, and from then on only watches: every change of what the
// user sees (the route, the reconnect overlay, the node card's "节点恢复后将自动重连", toasts) is
// printed as a line with its epoch time, for the script to measure the healing against the path's
// return. Nothing is clicked after the connect. It ends when ZUL_DONE_FILE appears, or fails after
// RUN_LIMIT_MS; a script error on the page fails it too.
//
//   page <epoch s> route=<hash> overlay=<0|1> note=<0|1>
//   toast <epoch s> <text>

import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { assert, expectToast, waitForHash } from '../browser/helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(resolve(here, '../..'), 'test-artifacts');
const RUN_LIMIT_MS = 270000;
const WATCH_EVERY_MS = 200;
const url = process.env.ZUL_PAGE_URL;
const nodeId = process.env.ZUL_NODE_ID;
const doneFile = process.env.ZUL_DONE_FILE;
const shots = process.env.ZUL_SHOT_PREFIX || 'outage';

const runTimer = setTimeout(() => {
  console.error(`outage page: over ${RUN_LIMIT_MS / 1000}s, giving up`);
  process.exit(1);
}, RUN_LIMIT_MS);
runTimer.unref();

const epoch = () => (Date.now() / 1000).toFixed(3);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the user sees, read in one evaluation.
function seen(page) {
  return page.evaluate(() => {
    const toasts = [...document.querySelectorAll('.Vue-Toastification__toast-body')].map((t) => t.textContent.trim());
    const note = [...document.querySelectorAll('[data-test="recovery-note"]')].some((n) =>
      n.textContent.includes('节点恢复后将自动重连'),
    );
    const overlay = document.querySelector('[data-test="reconnect-overlay"]') !== null;
    return { route: location.hash || '#/', overlay, note, toasts };
  });
}

async function main() {
  assert.ok(url && nodeId && doneFile, 'ZUL_PAGE_URL, ZUL_NODE_ID, ZUL_DONE_FILE');
  mkdirSync(artifacts, { recursive: true });
  const profile = process.env.ZUL_PROFILE;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // A page left alone for minutes must keep its timers running at full rate.
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding'],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  const pageErrors = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1000, height: 600 }, locale: 'zh-CN' });
    const page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(err));

    await page.goto(url);
    await waitForHash(page, '/node-selector', 20000);
    await page.locator(`[data-test="node-${nodeId}"]`).click();
    await page.locator('[data-test="connect"]').click();
    await expectToast(page, 'success', '连接成功');
    await waitForHash(page, '/connected', 15000);
    console.log(`connected ${epoch()}`);

    let last = '';
    const toastsSeen = new Set();
    let noteShot = false;
    while (!existsSync(doneFile)) {
      let now;
      try {
        now = await seen(page);
      } catch (err) {
        // An evaluation that meets a route change may fail once; the next round reads again.
        await sleep(WATCH_EVERY_MS);
        continue;
      }
      const line = `route=${now.route} overlay=${now.overlay ? 1 : 0} note=${now.note ? 1 : 0}`;
      if (line !== last) {
        console.log(`page ${epoch()} ${line}`);
        last = line;
      }
      for (const t of now.toasts) {
        if (toastsSeen.has(t)) continue;
        toastsSeen.add(t);
        console.log(`toast ${epoch()} ${t}`);
      }
      for (const t of [...toastsSeen]) if (!now.toasts.includes(t)) toastsSeen.delete(t);
      if (now.note && !noteShot) {
        noteShot = true;
        await page.screenshot({ path: join(artifacts, `${shots}-waiting-for-node.png`) }).catch(() => {});
      }
      if (pageErrors.length) break;
      await sleep(WATCH_EVERY_MS);
    }
    await page.screenshot({ path: join(artifacts, `${shots}-healed.png`) }).catch(() => {});
  } finally {
    await browser.close();
  }
  if (pageErrors.length) {
    for (const e of pageErrors) console.error(`page error: ${e.message}`);
    process.exit(1);
  }
  console.log(`done ${epoch()}`);
}

main().catch((err) => {
  console.error(`outage page: ${err.stack || err}`);
  process.exit(1);
});
