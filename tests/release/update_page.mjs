// One page of the installed client, held open in headless Chromium while update_e2e.sh restarts
// the client and updates it. The page is opened once, on the address in ZUL_PAGE_URL, and never
// reloaded or clicked: it only watches. Every change of what the user sees is printed as one line,
// for the script to wait on:
//
//   page <epoch s> route=<hash> cover=<text of the client-gone cover, or -> version=<side menu's
//        version text, or -> same=<1 while it is still the document first loaded, else 0> loads=<n>
//   bridge <epoch s> open|closed       (a bridge socket of the page, as the browser sees it)
//
// `same` is a mark set in the document after the first load: a reload, by the page or by the
// browser, loses it. It ends when ZUL_DONE_FILE appears (exit 0) or after RUN_LIMIT_MS, and fails
// on an uncaught error in the page.
//
//   ZUL_PAGE_URL=http://127.0.0.1:PORT/?token=... ZUL_PROFILE=DIR ZUL_DONE_FILE=FILE node update_page.mjs

import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(resolve(here, '../../frontend'), 'package.json'));
const { chromium } = require('playwright-core');

const RUN_LIMIT_MS = Number(process.env.ZUL_PAGE_LIMIT_MS || 240000);
const WATCH_EVERY_MS = 100;
const url = process.env.ZUL_PAGE_URL;
const profile = process.env.ZUL_PROFILE;
const doneFile = process.env.ZUL_DONE_FILE;

const runTimer = setTimeout(() => {
  console.error(`update page: over ${RUN_LIMIT_MS / 1000}s, giving up`);
  process.exit(1);
}, RUN_LIMIT_MS);
runTimer.unref();

const epoch = () => (Date.now() / 1000).toFixed(3);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MARK = `opened-${process.pid}-${Date.now()}`;

function seen(page) {
  return page.evaluate((mark) => {
    const text = (sel) => document.querySelector(sel)?.textContent.trim().replace(/\s+/g, ' ') || '-';
    return {
      route: location.hash || '#/',
      cover: document.querySelector('[data-test="client-gone"]') ? text('[data-test="client-gone-text"]') : '-',
      // The side menu's "版本号 …" line.
      version: [...document.querySelectorAll('aside span')]
        .map((e) => e.textContent.trim().replace(/\s+/g, ' '))
        .find((t) => t.startsWith('版本号')) || '-',
      same: window.__zulUpdateMark === mark,
    };
  }, MARK);
}

async function main() {
  if (!url || !profile || !doneFile) throw new Error('ZUL_PAGE_URL, ZUL_PROFILE and ZUL_DONE_FILE are needed');
  // A persistent context on the fresh folder: Chromium's --user-data-dir is that folder.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Left alone for a minute, the page must keep its reconnect timers at full rate.
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding'],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
    viewport: { width: 1000, height: 600 },
    locale: 'zh-CN',
  });
  const errors = [];
  let loads = 0;
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (err) => errors.push(err.message));
    page.on('load', () => { loads += 1; });
    // The bridge's sockets as the browser sees them: when the client went and came back.
    page.on('websocket', (ws) => {
      if (!ws.url().includes('/bridge')) return;
      console.log(`bridge ${epoch()} open`);
      ws.on('close', () => console.log(`bridge ${epoch()} closed`));
    });
    await page.goto(url, { timeout: 20000 });
    await page.evaluate((mark) => { window.__zulUpdateMark = mark; }, MARK);

    let last = '';
    while (!existsSync(doneFile) && errors.length === 0) {
      let now;
      try {
        now = await seen(page);
      } catch {
        // An evaluation that meets a route change may fail once; the next round reads again.
        await sleep(WATCH_EVERY_MS);
        continue;
      }
      const line = `route=${now.route} cover=${now.cover} version=${now.version} same=${now.same ? 1 : 0} loads=${loads}`;
      if (line !== last) {
        console.log(`page ${epoch()} ${line}`);
        last = line;
      }
      await sleep(WATCH_EVERY_MS);
    }
  } finally {
    await context.close();
  }
  if (errors.length) {
    for (const e of errors) console.error(`page error: ${e}`);
    process.exit(1);
  }
  console.log(`done ${epoch()}`);
}

main().catch((err) => {
  console.error(`update page: ${err.stack || err}`);
  process.exit(1);
});
