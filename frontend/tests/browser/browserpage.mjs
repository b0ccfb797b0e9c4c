// The page on the browser transport (the double posing as its WebSocket): peers' messages that
// the desktop could not show, web addresses opened in the page's own browser, the statement when
// the client has gone, the refusal toast of a nudge, and toasts that leave the controls free.
import { join } from 'node:path';
import { catalogue } from './services.mjs';
import {
  assert,
  calls,
  connectedState,
  expectToast,
  setReply,
  sleep,
  toastTexts,
  waitForCall,
  waitForHash,
} from './helpers.mjs';

const browser = (scenario = {}) => ({ transport: 'browser', ...scenario });
const hostile = '<img src=x onerror="window.__pwned=1"><b>Eve</b>';
const noticeToasts = (page) => page.locator('[data-test="page-notice"]');

async function noticeTexts(page) {
  const toasts = noticeToasts(page);
  const out = [];
  for (let i = 0; i < (await toasts.count()); i++) {
    const t = toasts.nth(i);
    out.push([
      (await t.locator('[data-test="page-notice-title"]').textContent()).trim(),
      (await t.locator('[data-test="page-notice-body"]').textContent()).trim(),
    ]);
  }
  return out;
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Every visible control, and the greeting, that a toast box lies over.
function coveredControls(page) {
  return page.evaluate(() => {
    const boxes = [...document.querySelectorAll('.Vue-Toastification__toast')].map((t) => t.getBoundingClientRect());
    const controls = document.querySelectorAll('button, a, input, select, textarea, [data-test="greeting"]');
    const hit = [];
    for (const c of controls) {
      if (c.closest('.Vue-Toastification__container')) continue;
      const r = c.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (boxes.some((b) => b.left < r.right && r.left < b.right && b.top < r.bottom && r.top < b.bottom)) {
        hit.push((c.getAttribute('data-test') || c.textContent).trim().slice(0, 20));
      }
    }
    return hit;
  });
}

export const tests = [
  {
    name: 'a peer message the desktop could not show stays as a toast until dismissed, as text',
    async run({ open }) {
      const page = await open(browser({ state: connectedState() }), { hash: '/connected' });
      await page.locator('[data-test="own-ip"]').waitFor();
      await waitForCall(page, 'page|notices');
      await page.evaluate((name) => window.__double.notice('拍一拍通知', `${name} 拍了拍你`), hostile);
      await page.evaluate((name) => window.__double.notice(`私信来自 ${name}`, '晚上 <i>八点</i>\n见'), hostile);
      await noticeToasts(page).nth(1).waitFor();
      assert.deepEqual((await noticeTexts(page)).sort(), [
        ['拍一拍通知', `${hostile} 拍了拍你`],
        [`私信来自 ${hostile}`, '晚上 <i>八点</i>\n见'],
      ]);
      assert.equal(await page.locator('[data-test="page-notice-title"] *, [data-test="page-notice-body"] *').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      // Past the 3 s of an ordinary toast, and a click on the text does not take it away.
      await noticeToasts(page).first().locator('[data-test="page-notice-body"]').click();
      await sleep(3600);
      assert.equal(await noticeToasts(page).count(), 2);
      const nudge = noticeToasts(page).filter({ hasText: '拍一拍通知' });
      await nudge.locator('[data-test="page-notice-close"]').click();
      await page.waitForFunction(() => window.__double.notices.length === 1);
      assert.deepEqual((await calls(page, 'page|dismiss-notice')).map((c) => c.args), [{ id: 1 }]);
      await page.waitForFunction(
        () => document.querySelectorAll('[data-test="page-notice"]').length === 1,
      );
      assert.deepEqual((await noticeTexts(page)).map(([t]) => t), [`私信来自 ${hostile}`]);
    },
  },
  {
    name: 'notices kept before a page loaded are shown, and one dismissed on another page goes',
    async run({ open }) {
      const page = await open(browser({ state: connectedState() }), { hash: '/connected' });
      await waitForCall(page, 'page|notices');
      // A page loaded later (here: the same tab, loaded again) shows what was kept, once each.
      await page.evaluate(() => {
        window.__double.notice('拍一拍通知', 'Alpha 拍了拍你');
        window.__double.notice('私信来自 Alpha', '在吗');
      });
      await noticeToasts(page).nth(1).waitFor();
      const kept = await page.evaluate(() => JSON.stringify(window.__double.notices));
      const second = await open(
        browser({ state: connectedState(), replies: { 'page|notices': { value: JSON.parse(kept) } } }),
        { hash: '/node-selector' },
      );
      await noticeToasts(second).nth(1).waitFor();
      assert.deepEqual((await noticeTexts(second)).sort(), [
        ['拍一拍通知', 'Alpha 拍了拍你'],
        ['私信来自 Alpha', '在吗'],
      ]);
      await second.evaluate(() => window.__double.emit('page-notice', JSON.parse(JSON.stringify({ id: 1, title: '拍一拍通知', body: 'Alpha 拍了拍你', at: 0 }))));
      await sleep(100);
      assert.equal(await noticeToasts(second).count(), 2);
      await second.evaluate(() => window.__double.emit('page-notice-dismissed', { id: 1 }));
      await second.waitForFunction(() => document.querySelectorAll('[data-test="page-notice"]').length === 1);
      // Dropped because another page dismissed it: this page does not dismiss it again.
      assert.equal((await calls(second, 'page|dismiss-notice')).length, 0);
    },
  },
  {
    name: '打开 opens web addresses in a new tab from the page, with the native rules',
    async run({ open }) {
      const page = await open(browser({ state: connectedState({ publishedServices: catalogue }) }), {
        hash: '/service-center',
      });
      await page.locator('[data-test="group-head"]').first().click();
      await page.locator('[data-test="service-row"]').filter({ hasText: '网页' }).first().click();
      const action = page.locator('[data-test="endpoint-action"]');
      assert.equal((await action.textContent()).trim(), '打开');
      await action.click();
      await expectToast(page, 'success', '已打开 网页 的访问地址');
      assert.deepEqual(await page.evaluate(() => window.__double.opened), [['http://198.51.100.20:8080/', '_blank', 'noopener,noreferrer']]);
      assert.deepEqual((await calls(page, 'page|open-external')).map((c) => c.args), [{ url: 'http://198.51.100.20:8080/' }]);
      assert.equal((await calls(page, 'open_external')).length, 0);
      // What the native rules refuse is not opened, and says why.
      await setReply(page, 'page|open-external', { value: { success: false, error: '外部链接：只能打开 http 或 https 链接' } });
      await action.click();
      await expectToast(page, 'error', '外部链接：只能打开 http 或 https 链接');
      assert.equal(await page.evaluate(() => window.__double.opened.length), 1);
      await page.locator('[data-test="dialog-close"]').click();
      await setReply(page, 'page|open-external', undefined);
      // The credits' links, two addresses in one entry included.
      await page.getByText('开发者说明').click();
      await page.getByText('Vue 与 daisyUI').click();
      await page.waitForFunction(() => window.__double.opened.length === 3);
      assert.deepEqual((await page.evaluate(() => window.__double.opened)).slice(1).map((o) => o[0]), [
        'https://example.com/projects/vue',
        'https://example.com/projects/daisyui',
      ]);
    },
  },
  {
    name: 'a client that has gone is stated over the page, and the page comes back with it',
    async run({ open, artifacts }) {
      for (const theme of ['light', 'dark']) {
        const page = await open(browser({ state: connectedState(), settings: { theme } }), {
          hash: '/node-selector',
          colorScheme: theme,
        });
        await page.locator('[data-test="speed-test"]').waitFor();
        const hydrations = (await calls(page, 'get_app_runtime_state')).length;
        const dropped = Date.now();
        await page.evaluate(() => window.__double.drop());
        // A short gap is not stated.
        await sleep(1500);
        assert.equal(await page.locator('[data-test="client-gone"]').count(), 0);
        await page.locator('[data-test="client-gone"]').waitFor({ timeout: 5000 });
        assert.ok(Date.now() - dropped < 5000, `stated after ${Date.now() - dropped} ms`);
        assert.equal((await page.locator('[data-test="client-gone-text"]').textContent()).trim(), '客户端已退出');
        // It covers the page: the speed test cannot be reached.
        const hidden = await page.evaluate(() => {
          const b = document.querySelector('[data-test="speed-test"]').getBoundingClientRect();
          const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          return Boolean(top?.closest('[data-test="client-gone"]'));
        });
        assert.ok(hidden, 'the speed test button is still reachable');
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(artifacts, `client-gone-${theme}.png`) });
        // Back on the same address: the cover goes and the page asks for the state afresh.
        await page.evaluate(() => window.__double.restore());
        await page.locator('[data-test="client-gone"]').waitFor({ state: 'detached', timeout: 8000 });
        await page.waitForFunction(
          (n) => window.__double.calls.filter((c) => c.cmd === 'get_app_runtime_state').length > n,
          hydrations,
        );
        await page.locator('[data-test="speed-test"]').click();
        await waitForCall(page, 'speed_test_servers');
      }
    },
  },
  {
    name: 'after 立即安装 the statement says the installer started and the client closed',
    async run({ open, artifacts }) {
      for (const theme of ['light', 'dark']) {
        const page = await open(
          browser({
            state: connectedState({ latestClientVersion: { version: '0.5.0', downloadUrl: 'https://updates.example/q.run' } }),
            settings: { theme },
          }),
          { hash: '/settings', colorScheme: theme },
        );
        await page.locator('[data-test="update-button"]').click();
        await page.locator('[data-test="update-download"]').click();
        await page.locator('[data-test="update-install"]').click();
        await page.locator('[data-test="update-installing"]').waitFor();
        await waitForCall(page, 'install_update');
        await page.evaluate(() => window.__double.drop());
        await page.locator('[data-test="client-gone"]').waitFor({ timeout: 5000 });
        assert.equal(
          (await page.locator('[data-test="client-gone-text"]').textContent()).trim(),
          '安装程序已启动，客户端已关闭',
        );
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(artifacts, `client-gone-after-install-${theme}.png`) });
        assert.match(
          (await page.locator('[data-test="client-gone-hint"]').textContent()).trim(),
          /quorvane --browser/,
        );
        // The client that answers next (the old one, its installer having failed) has the
        // installer's word: the cover gives way to it, and the update stays offered.
        const failure = '更新安装失败：the administrator\'s permission to grant CAP_NET_ADMIN to 0.5.0 was refused or failed; 0.4.7-beta stays installed';
        await page.evaluate(
          (text) => window.__double.setReply('get_update_status', { value: { success: true, updateAvailable: true, installFailure: text } }),
          failure,
        );
        await page.evaluate(() => window.__double.restore());
        await page.locator('[data-test="client-gone"]').waitFor({ state: 'detached', timeout: 8000 });
        await page.locator('[data-test="update-install-failed"]').waitFor({ timeout: 5000 });
        assert.equal((await page.locator('[data-test="update-install-failed"]').textContent()).trim(), failure);
        await page.locator('[data-test="update-failure"]').waitFor({ timeout: 5000 });
        assert.equal(await page.locator('[data-test="update-installing"]').count(), 0);
      }
    },
  },
  {
    name: 'a receiver that refuses the sender is named in the toast, not a bare status',
    async run({ open }) {
      const peer = { name: 'Bob', ip: '172.23.0.3', version: '0.4.7-beta', latency: '3' };
      const page = await open(
        browser({
          state: connectedState({ wexoDevices: [peer] }),
          replies: {
            send_tap: { value: { success: false, error: '拍一拍发送失败：对方设备返回 HTTP 403' } },
            send_private_message: {
              seq: [
                { value: { success: false, error: '私信发送失败：对方设备返回 HTTP 403' } },
                { value: { success: false, error: '私信发送失败：对方设备返回 HTTP 400' } },
              ],
            },
          },
        }),
        { hash: '/connected' },
      );
      await page.locator('[data-test="tap"]').click();
      await expectToast(page, 'error', '拍一拍发送失败：对方设备不接受来自本设备的消息（HTTP 403）');
      await page.locator('[data-test="pm"]').click();
      await page.locator('[data-test="pm-input"]').fill('你好');
      await page.locator('[data-test="pm-input"]').press('Enter');
      await expectToast(page, 'error', '私信发送失败：对方设备不接受来自本设备的消息（HTTP 403）');
      // Other statuses keep the native text.
      await page.locator('[data-test="pm-input"]').press('Enter');
      await expectToast(page, 'error', '私信发送失败：对方设备返回 HTTP 400');
      assert.equal((await toastTexts(page)).filter((t) => t.endsWith('HTTP 403')).length, 0);
    },
  },
  {
    name: 'toasts leave the greeting and every control free, in both themes',
    async run({ open, artifacts }) {
      const nodes = [
        { server_id: 'n1', server_name: '华东主节点' },
        { server_id: 'n2', server_name: '华南备用节点' },
      ];
      const peers = ['Bob', 'Carol', 'Dave', 'Erin', 'Frank'].map((name, i) => ({ name, ip: `172.23.0.${i + 3}`, version: '0.4.7-beta', latency: '3' }));
      const shots = [
        ['/node-selector', { state: connectedState({ servers: nodes }) }, '[data-test="speed-test"]'],
        ['/connected', { state: connectedState({ wexoDevices: peers }), replies: { send_tap: { value: { success: true } } } }, '[data-test="own-ip"]'],
        ['/settings', { state: connectedState() }, '[data-test="theme-dark"]'],
        ['/proxy', { state: connectedState({ publishedServices: catalogue }) }, '[data-test="save"]'],
      ];
      for (const theme of ['light', 'dark']) {
        for (const [hash, scenario, ready] of shots) {
          const page = await open(browser({ ...scenario, settings: { theme } }), { hash, colorScheme: theme });
          await page.locator(ready).waitFor();
          await waitForCall(page, 'page|notices');
          await page.evaluate(() =>
            window.__double.notice('私信来自 Alpha', '今天的会议改到下午三点，记得带上上周的报告和投影仪的转接头。'),
          );
          await page.evaluate(() => {
            // An ordinary toast too, through the page's own path: a nudge that went out.
            document.querySelector('[data-test="tap"]')?.click();
          });
          await noticeToasts(page).first().waitFor();
          await sleep(400); // the entry animation
          const covered = await coveredControls(page);
          await page.screenshot({ path: join(artifacts, `toast-place${hash.replace('/', '-')}-${theme}.png`) });
          assert.deepEqual(covered, [], `${hash} ${theme}`);
        }
      }
    },
  },
];
