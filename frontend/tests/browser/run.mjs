// Runs the browser suites against the built page: serves dist/ on 127.0.0.1, drives Debian's
// Chromium through playwright-core, and prints "N passed, N failed". Builds first when dist/ is
// missing. Bounded in time: every test and the whole run have a limit.
//
//   node tests/browser/run.mjs [name-filter]

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installDouble } from './double.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const dist = join(root, 'dist');
const artifacts = join(root, 'test-artifacts');
const TEST_LIMIT_MS = 45000;
const RUN_LIMIT_MS = 480000;

const runTimer = setTimeout(() => {
  console.error(`browser suites: over ${RUN_LIMIT_MS / 1000}s, giving up`);
  process.exit(1);
}, RUN_LIMIT_MS);
runTimer.unref();

if (!existsSync(join(dist, 'index.html'))) {
  const built = spawnSync('npx', ['vite', 'build'], { cwd: root, stdio: 'inherit' });
  if (built.status !== 0) process.exit(1);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

const suites = ['transport', 'browserpage', 'notices', 'signin', 'nodes', 'connect', 'connected', 'watcher', 'layout', 'services', 'proxy', 'settings', 'update', 'screens'];

async function main() {
  const filter = process.argv[2] ?? '';
  mkdirSync(artifacts, { recursive: true });
  const server = await serveDist();
  const base = `http://127.0.0.1:${server.address().port}/`;
  const profile = mkdtempSync(join(tmpdir(), 'zul-page-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });

  let passed = 0;
  let failed = 0;
  let run = 0;
  const t0 = Date.now();
  // Opening a page costs far more than loading one, so a suite shares one page and each test
  // loads the app afresh into it; the scenario travels in the address, and the double's init
  // script reads it from there. A test that drives the page clock gets a page of its own.
  const doubleScript = `{ const s = new URLSearchParams(location.search).get('scenario'); if (s !== null) (${installDouble.toString()})(JSON.parse(s)); }`;
  for (const suite of suites) {
    const { tests } = await import(`./${suite}.mjs`);
    const selected = tests.filter((t) => !filter || `${suite}: ${t.name}`.includes(filter));
    if (selected.length === 0) continue;
    // A fixed zone, so that the page's clock texts are known.
    const context = await browser.newContext({
      viewport: { width: 1000, height: 600 },
      locale: 'zh-CN',
      timezoneId: 'Asia/Shanghai',
    });
    let pageErrors = [];
    const newPage = async () => {
      const page = await context.newPage();
      page.on('pageerror', (err) => pageErrors.push(err));
      await page.addInitScript({ content: doubleScript });
      return page;
    };
    let shared = null;
    for (const test of selected) {
      const name = `${suite}: ${test.name}`;
      pageErrors = [];
      const owned = [];
      const ctx = {
        base,
        artifacts,
        server,
        /** Loads a plain address into the shared page, without the double. */
        async openUrl(url) {
          shared ??= await newPage();
          await shared.goto(url);
          return shared;
        },
        async open(scenario = {}, { hash = '', clock = null, colorScheme = 'light' } = {}) {
          let page;
          if (clock !== null) {
            page = await newPage();
            owned.push(page);
            await page.clock.install({ time: clock });
          } else {
            shared ??= await newPage();
            page = shared;
          }
          await page.emulateMedia({ colorScheme });
          const query = new URLSearchParams({ scenario: JSON.stringify(scenario), run: String(++run) });
          // The page takes the browser transport when its address carries a token.
          if (scenario.transport === 'browser') query.set('token', 'double-token');
          await page.goto(`${base}?${query}${hash ? `#${hash}` : ''}`);
          return page;
        },
      };
      const started = Date.now();
      try {
        let limit;
        await Promise.race([
          test.run(ctx),
          new Promise((_, reject) => {
            limit = setTimeout(() => reject(new Error(`over ${TEST_LIMIT_MS / 1000}s`)), TEST_LIMIT_MS);
          }),
        ]).finally(() => clearTimeout(limit));
        if (pageErrors.length) throw new Error(`uncaught in page: ${pageErrors.map(String).join('; ')}`);
        passed++;
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (err) {
        failed++;
        console.log(`FAIL ${name}\n     ${String(err?.stack ?? err).split('\n').slice(0, 6).join('\n     ')}`);
        // A failed test may leave its page in any state.
        await shared?.close().catch(() => {});
        shared = null;
      } finally {
        for (const page of owned) await page.close().catch(() => {});
      }
    }
    await context.close().catch(() => {});
  }
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
  console.log(`browser suites took ${Math.round((Date.now() - t0) / 1000)}s`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
