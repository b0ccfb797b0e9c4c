// The stack of kept notices: long text clamped with 展开, nudges of one sender merged, what does
// not fit folded into "还有 N 条", 全部关闭, and the stack lying over neither the header nor any
// control of the page, at both window sizes and in both themes.
import { join } from 'node:path';
import { catalogue } from './services.mjs';
import { assert, calls, connectedState, sleep, waitForCall } from './helpers.mjs';

const browser = (scenario = {}) => ({ transport: 'browser', ...scenario });
const cards = (page) => page.locator('[data-test="notice-stack"] > div > [data-test="page-notice"]');
const SIZES = [
  { width: 1000, height: 600 },
  { width: 1366, height: 768 },
];
const longText = '今天的会议改到下午三点，请带上报告。'.repeat(120).slice(0, 2000);
const unbroken = 'x'.repeat(2000);

async function openWithNotices(open, hash, ready, extra = {}) {
  const page = await open(browser({ state: connectedState(), ...extra }), { hash });
  await page.locator(ready).waitFor();
  await waitForCall(page, 'page|notices');
  return page;
}

const within = (inner, outer) =>
  inner.x >= outer.x - 0.5 &&
  inner.y >= outer.y - 0.5 &&
  inner.x + inner.width <= outer.x + outer.width + 0.5 &&
  inner.y + inner.height <= outer.y + outer.height + 0.5;

// The header and every visible control outside the stack that the stack's box lies over.
function coveredByStack(page) {
  return page.evaluate(() => {
    const stack = document.querySelector('[data-test="notice-stack"]');
    if (!stack) return ['no stack'];
    const b = stack.getBoundingClientRect();
    const hit = [];
    const targets = document.querySelectorAll('header, button, a, input, select, textarea, [data-test="greeting"]');
    for (const c of targets) {
      if (stack.contains(c)) continue;
      const r = c.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (b.left < r.right && r.left < b.right && b.top < r.bottom && r.top < b.bottom) {
        hit.push((c.getAttribute('data-test') || c.tagName + ':' + c.textContent).trim().slice(0, 24));
      }
    }
    // Every control of the page can still be reached: none lies outside the window either.
    if (b.bottom > window.innerHeight + 0.5 || b.right > window.innerWidth + 0.5) hit.push('stack off screen');
    return hit;
  });
}

export const tests = [
  {
    name: 'a long message is clamped to a few lines, 展开 shows it whole inside the notice, which scrolls',
    async run({ open }) {
      const page = await openWithNotices(open, '/connected', '[data-test="own-ip"]');
      await page.evaluate((t) => window.__double.notice('私信来自 Alpha', t), longText);
      const body = cards(page).first().locator('[data-test="page-notice-body"]');
      await body.waitFor();
      const clampedBox = await body.boundingBox();
      assert.ok(clampedBox.height < 80, `clamped body ${clampedBox.height}px`);
      assert.equal((await body.textContent()).length, 2000, 'the whole text is there, only clamped');
      await cards(page).first().locator('[data-test="page-notice-expand"]').getByText('展开').click();
      await cards(page).first().locator('[data-test="page-notice-expand"]').getByText('收起').waitFor();
      const open1 = await body.boundingBox();
      assert.ok(open1.height > clampedBox.height && open1.height <= 241, `expanded body ${open1.height}px`);
      const scroll = await body.evaluate((el) => ({ sh: el.scrollHeight, ch: el.clientHeight, oy: getComputedStyle(el).overflowY }));
      assert.ok(scroll.sh > scroll.ch && scroll.oy === 'auto', JSON.stringify(scroll));
      const stack = await page.locator('[data-test="notice-stack"]').boundingBox();
      assert.ok(stack.y + stack.height <= 600.5);
      // A short one has nothing to expand.
      await page.evaluate(() => window.__double.notice('私信来自 Bob', '在吗'));
      await cards(page).first().getByText('在吗').waitFor();
      assert.equal(await cards(page).first().locator('[data-test="page-notice-expand"]').count(), 0);
    },
  },
  {
    name: 'unbroken text wraps: body, icon and close button stay inside the notice',
    async run({ open }) {
      const page = await openWithNotices(open, '/connected', '[data-test="own-ip"]');
      await page.evaluate((t) => window.__double.notice(`私信来自 ${t.slice(0, 300)}`, t), unbroken);
      const card = cards(page).first();
      await card.waitFor();
      const box = await card.boundingBox();
      for (const part of ['page-notice-title', 'page-notice-body', 'page-notice-close']) {
        const b = await card.locator(`[data-test="${part}"]`).boundingBox();
        assert.ok(within(b, box), `${part} ${JSON.stringify(b)} outside ${JSON.stringify(box)}`);
      }
      assert.ok(box.width <= 288.5, `notice ${box.width}px wide`);
    },
  },
  {
    name: 'nudges from one peer merge into one notice with a count; closing it closes them all',
    async run({ open }) {
      const page = await openWithNotices(open, '/connected', '[data-test="own-ip"]');
      await page.evaluate(() => {
        for (let i = 0; i < 5; i++) window.__double.notice('拍一拍通知', 'Alpha 拍了拍你');
        window.__double.notice('拍一拍通知', 'Bob 拍了拍你');
        window.__double.notice('私信来自 Alpha', '在吗');
        window.__double.notice('私信来自 Alpha', '在吗');
      });
      await page.waitForFunction(() => document.querySelectorAll('[data-test="page-notice"]').length === 4);
      const texts = await cards(page).locator('[data-test="page-notice-body"]').allTextContents();
      // Newest first; private messages are never merged.
      assert.deepEqual(texts.map((t) => t.trim()), ['在吗', '在吗', 'Bob 拍了拍你', 'Alpha 拍了拍你']);
      const alpha = cards(page).filter({ hasText: 'Alpha 拍了拍你' });
      assert.equal((await alpha.locator('[data-test="page-notice-count"]').textContent()).trim(), '×5');
      assert.equal(await cards(page).filter({ hasText: 'Bob 拍了拍你' }).locator('[data-test="page-notice-count"]').count(), 0);
      await alpha.locator('[data-test="page-notice-close"]').click();
      await page.waitForFunction(() => window.__double.notices.length === 3);
      assert.deepEqual((await calls(page, 'page|dismiss-notice')).map((c) => c.args.id).sort(), [1, 2, 3, 4, 5]);
    },
  },
  {
    name: 'twenty notices fold into a screen\'s worth and "还有 N 条", which opens the list; 全部关闭 clears every page',
    async run({ open }) {
      const page = await openWithNotices(open, '/node-selector', '[data-test="speed-test"]');
      await page.evaluate(() => {
        for (let i = 1; i <= 20; i++) window.__double.notice(`私信来自 Peer${i}`, `第 ${i} 条消息`);
      });
      const fold = page.locator('[data-test="notice-fold"]');
      await fold.waitFor();
      const shown = await cards(page).count();
      assert.ok(shown >= 1 && shown <= 4, `${shown} shown at 600 px`);
      assert.equal((await fold.textContent()).trim(), `还有 ${20 - shown} 条`);
      // The newest stay in view.
      assert.equal((await cards(page).first().locator('[data-test="page-notice-body"]').textContent()).trim(), '第 20 条消息');
      await fold.click();
      const list = page.locator('[data-test="notice-list"] [data-test="page-notice"]');
      await list.nth(19).waitFor();
      assert.equal(await list.count(), 20);
      await page.locator('[data-test="notice-list-close"]').click();
      await page.locator('[data-test="notice-list"]').waitFor({ state: 'detached' });

      await page.locator('[data-test="notice-clear-all"]').click();
      await page.locator('[data-test="notice-stack"]').waitFor({ state: 'detached' });
      await page.waitForFunction(() => window.__double.notices.length === 0);
      assert.equal((await calls(page, 'page|dismiss-notice')).length, 20);
      // Another page drops what this one cleared.
      await page.evaluate(() => window.__double.notice('私信来自 Peer21', '还在吗'));
      await cards(page).first().waitFor();
      await page.evaluate(() => window.__double.emit('page-notice-dismissed', { id: 21 }));
      await page.locator('[data-test="notice-stack"]').waitFor({ state: 'detached' });
    },
  },
  {
    name: 'twenty notices and a 2,000-character message cover neither the header nor a control, both sizes and themes',
    async run({ open, artifacts }) {
      const pages = [
        ['/node-selector', {}, '[data-test="speed-test"]'],
        ['/connected', { state: connectedState({ wexoDevices: [{ name: 'Bob', ip: '172.23.0.3', version: '0.4.7-beta', latency: '3' }] }) }, '[data-test="own-ip"]'],
        ['/settings', {}, '[data-test="theme-dark"]'],
        ['/proxy', { state: connectedState({ publishedServices: catalogue }) }, '[data-test="save"]'],
      ];
      for (const theme of ['light', 'dark']) {
        for (const size of SIZES) {
          for (const [hash, extra, ready] of pages) {
            const page = await open(browser({ state: connectedState(), settings: { theme }, ...extra }), { hash, colorScheme: theme });
            await page.setViewportSize(size);
            await page.locator(ready).waitFor();
            await waitForCall(page, 'page|notices');
            await page.evaluate((t) => {
              for (let i = 0; i < 19; i++) window.__double.notice('拍一拍通知', `Peer${i % 7} 拍了拍你`);
              window.__double.notice('私信来自 Alpha', t);
            }, longText);
            await cards(page).first().waitFor();
            await cards(page).first().locator('[data-test="page-notice-expand"]').click();
            await sleep(150);
            const covered = await coveredByStack(page);
            await page.screenshot({ path: join(artifacts, `notices${hash.replace('/', '-')}-${size.width}x${size.height}-${theme}.png`) });
            assert.deepEqual(covered, [], `${hash} ${size.width}x${size.height} ${theme}`);
            await page.setViewportSize(SIZES[0]);
          }
        }
      }
    },
  },
];
