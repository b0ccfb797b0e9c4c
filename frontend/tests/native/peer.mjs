// The second full client's page, beside the walk of native.mjs (started by run-native.sh in the
// second client's namespace): it binds and connects, waits for the first client's nudge and
// private message, which arrive as toasts that stay (no notification server), nudges back,
// and then says so in ZUL_DONE_FILE; run-native.sh ends the client with SIGINT and the page must
// state "客户端已退出" within a few seconds. Bounded: every wait has a limit.

import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { assert, expectToast, toastTexts, waitForHash } from '../browser/helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(resolve(here, '../..'), 'test-artifacts');
const RUN_LIMIT_MS = 120000;
// The statement may take the client's orderly exit (engine stop) plus the page's grace period.
const STATED_WITHIN_MS = 8000;
const url = process.env.ZUL_PAGE_URL;
const nodeName = process.env.ZUL_NODE_NAME;
const nodeId = process.env.ZUL_NODE_ID;
const senderName = process.env.ZUL_PEER_NAME;
const doneFile = process.env.ZUL_DONE_FILE;
const deviceName = '对端设备';

const runTimer = setTimeout(() => {
  console.error(`peer page suite: over ${RUN_LIMIT_MS / 1000}s, giving up`);
  process.exit(1);
}, RUN_LIMIT_MS);
runTimer.unref();

async function step(name, body) {
  const started = Date.now();
  await body();
  console.log(`ok   peer: ${name} (${Date.now() - started} ms)`);
}

const notice = (page, title, body) =>
  page.locator('[data-test="page-notice"]').filter({
    has: page.locator('[data-test="page-notice-title"]', { hasText: title }),
  }).filter({ has: page.locator('[data-test="page-notice-body"]', { hasText: body }) });

async function main() {
  assert.ok(url && nodeName && nodeId && senderName && doneFile, 'ZUL_PAGE_URL, ZUL_NODE_NAME, ZUL_NODE_ID, ZUL_PEER_NAME, ZUL_DONE_FILE');
  mkdirSync(artifacts, { recursive: true });
  const profile = process.env.ZUL_PROFILE;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  const pageErrors = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1000, height: 600 }, locale: 'zh-CN' });
    const page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(err));
    try {
      await step('binds and connects', async () => {
        await page.goto(url);
        await expectToast(page, 'warning', '当前设备未绑定，请先完成绑定');
        await waitForHash(page, '/register', 10000);
        await page.getByPlaceholder('设备名').fill(deviceName);
        await page.getByRole('button', { name: '开始使用' }).click();
        await expectToast(page, 'success', '绑定设备成功');
        await waitForHash(page, '/node-selector', 10000);
        await page.locator(`[data-test="node-${nodeId}"]`).click();
        await page.locator('[data-test="connect"]').click();
        await expectToast(page, 'success', '连接成功');
        await waitForHash(page, '/connected', 10000);
      });

      await step('the first client\'s nudge and private message stay on the page as toasts', async () => {
        const nudge = notice(page, '拍一拍通知', `${senderName} 拍了拍你`);
        const message = notice(page, `私信来自 ${senderName}`, '你好，来自页面');
        await nudge.first().waitFor({ timeout: 60000 });
        await message.first().waitFor({ timeout: 20000 });
        assert.equal((await message.first().locator('[data-test="page-notice-body"]').textContent()).trim(), '你好，来自页面');
        await page.waitForTimeout(800); // the toasts' entry animation
        await page.screenshot({ path: join(artifacts, 'native-peer-notices.png') });
      });

      await step('it nudges back', async () => {
        const row = page.locator('[data-test="peer-row"]').filter({
          has: page.locator('[data-test="peer-name"]', { hasText: senderName }),
        });
        await row.first().waitFor({ timeout: 20000 });
        await row.first().locator('[data-test="tap"]').click();
        await expectToast(page, 'success', `你拍了拍 ${senderName}`);
      });

      await step('ended with SIGINT, the client is stated gone on its page', async () => {
        const asked = Date.now();
        writeFileSync(doneFile, 'done\n');
        await page.locator('[data-test="client-gone"]').waitFor({ timeout: STATED_WITHIN_MS });
        const took = Date.now() - asked;
        assert.equal((await page.locator('[data-test="client-gone-text"]').textContent()).trim(), '客户端已退出');
        console.log(`     stated ${took} ms after SIGINT`);
        await page.screenshot({ path: join(artifacts, 'native-client-gone.png') });
      });
      if (pageErrors.length) throw new Error(`uncaught in page: ${pageErrors.map(String).join('; ')}`);
    } catch (err) {
      console.log(`     at ${page.url()} toasts ${JSON.stringify(await toastTexts(page).catch(() => []))}`);
      await page.screenshot({ path: join(artifacts, 'native-peer-failure.png') }).catch(() => {});
      throw err;
    }
    await context.close();
  } finally {
    await browser.close().catch(() => {});
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.log(`FAIL peer: ${String(err?.stack ?? err).split('\n').slice(0, 8).join('\n     ')}`);
    process.exit(1);
  },
);
