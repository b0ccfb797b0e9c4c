import {
  assert,
  calls,
  connectedState,
  disconnectedPatch,
  expectToast,
  setReply,
  setState,
  waitForCall,
  waitForHash,
} from './helpers.mjs';

const hostile = '<img src=x onerror="window.__pwned=1"><b>Eve</b>';
const peers = [
  { name: hostile, ip: '198.51.100.3', version: '', latency: '37' },
  { name: 'Bob', ip: '198.51.100.4', version: '0.4.7-beta', latency: '9999' },
  { name: 'Carol', ip: '198.51.100.5', version: '0.4.6-beta', latency: '检测中' },
];

export const tests = [
  {
    name: 'a weak connection is stated in one quiet line under the address, and only then',
    async run({ open }) {
      const notice = '安全提示：网络密码为空，任何人都能算出密钥';
      const page = await open({ state: connectedState({ connectionNotice: notice }) }, { hash: '/connected' });
      const line = page.locator('[data-test="connection-notice"]');
      await line.waitFor();
      assert.equal((await line.textContent()).trim(), notice);
      assert.equal(await page.locator('[data-test="connection-notice"]').count(), 1);
      // It sits in the address block, after the address.
      assert.equal(
        await page.evaluate(() => {
          const ip = document.querySelector('[data-test="own-ip"]');
          const n = document.querySelector('[data-test="connection-notice"]');
          return ip.parentElement === n.parentElement && !!(ip.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING);
        }),
        true,
      );
      await setState(page, { connectionNotice: null });
      await line.waitFor({ state: 'detached' });

      const plain = await open({ state: connectedState() }, { hash: '/connected' });
      await plain.locator('[data-test="own-ip"]').waitFor();
      assert.equal(await plain.locator('[data-test="connection-notice"]').count(), 0);
    },
  },
  {
    name: 'the peer table shows peer texts as text, with versions and latency',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState({ wexoDevices: peers, connectedTime: Date.now() - 3723000 }),
          replies: { send_tap: { value: { success: true } } },
        },
        { hash: '/connected' },
      );
      const rows = page.locator('[data-test="peer-row"]');
      await rows.first().waitFor();
      assert.deepEqual(await page.locator('[data-test="peer-name"]').allTextContents(), [hostile, 'Bob', 'Carol']);
      assert.deepEqual(
        (await page.locator('[data-test="peer-version"]').allTextContents()).map((t) => t.trim()),
        ['<0.4.6-beta', '0.4.7-beta', '0.4.6-beta'],
      );
      assert.deepEqual(
        (await page.locator('[data-test="peer-latency"]').allTextContents()).map((t) => t.trim()),
        ['37ms', '检测中', '检测中'],
      );
      assert.equal(await page.locator('table img, table b').count(), 0);
      assert.match((await page.locator('[data-test="duration"]').textContent()).trim(), /^01:02:\d\d$/);
      assert.equal((await page.locator('[data-test="own-ip"]').textContent()).trim(), '198.51.100.7');

      await rows.first().locator('[data-test="tap"]').click();
      await expectToast(page, 'success', `你拍了拍 ${hostile}`);
      assert.equal(await page.locator('.Vue-Toastification__container img').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual((await calls(page, 'send_tap'))[0].args, {
        request: { peerIp: '198.51.100.3', deviceName: 'dev-1' },
      });
    },
  },
  {
    name: 'a private-message draft stays with its peer and never goes to another',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState({ wexoDevices: peers }),
          replies: {
            send_private_message: {
              seq: [
                { value: { success: false, error: '私信发送失败：请求对方设备超时，请确认对方仍在线' } },
                { value: { success: true } },
              ],
            },
          },
        },
        { hash: '/connected' },
      );
      const row = (n) => page.locator('[data-test="peer-row"]').nth(n);
      const input = page.locator('[data-test="pm-input"]');
      await row(1).locator('[data-test="pm"]').click();
      assert.equal((await page.locator('[data-test="pm-heading"]').textContent()).trim(), '发送私信给 Bob');
      await input.fill('hello bob');
      await page.locator('[data-test="pm-cancel"]').click();
      await row(1).locator('[data-test="pm"]').click();
      assert.equal(await input.inputValue(), 'hello bob');
      await page.locator('[data-test="pm-cancel"]').click();

      await row(2).locator('[data-test="pm"]').click();
      assert.equal((await page.locator('[data-test="pm-heading"]').textContent()).trim(), '发送私信给 Carol');
      assert.equal(await input.inputValue(), '');
      await input.fill('   ');
      await page.locator('[data-test="pm-send"]').click();
      await expectToast(page, 'error', '请输入私信内容');
      assert.equal((await calls(page, 'send_private_message')).length, 0);

      await input.fill(' hi carol ');
      await input.press('Enter');
      // The native text already carries the action's prefix: shown once.
      await expectToast(page, 'error', '私信发送失败：请求对方设备超时，请确认对方仍在线');
      assert.equal(await input.inputValue(), ' hi carol ');
      await page.locator('[data-test="pm-send"]').click();
      await expectToast(page, 'success', '私信发送成功');
      assert.equal(await page.locator('[data-test="pm-dialog"]').count(), 0);
      const sent = await calls(page, 'send_private_message');
      assert.deepEqual(sent.at(-1).args, {
        request: { peerIp: '198.51.100.5', deviceName: 'dev-1', message: ' hi carol ' },
      });
    },
  },
  {
    name: 'disconnect marks the stop as manual and returns to node selection',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState(),
          replies: {
            stop_wexo: {
              seq: [
                { value: { success: false, error: '没有正在运行的内核' } },
                { value: { success: true }, state: disconnectedPatch },
              ],
            },
          },
        },
        { hash: '/connected' },
      );
      const button = page.locator('[data-test="disconnect"]');
      await button.click();
      await expectToast(page, 'error', '断开连接失败：没有正在运行的内核');
      let marks = await waitForCall(page, 'set_manual_disconnect', 2);
      assert.deepEqual(marks.map((c) => c.args.isManualDisconnect), [true, false]);
      assert.equal(await page.evaluate(() => location.hash), '#/connected');

      await button.click();
      await expectToast(page, 'success', '断开连接成功');
      await waitForHash(page, '/node-selector');
      marks = await waitForCall(page, 'set_manual_disconnect', 4, 3000);
      const stop = (await calls(page, 'stop_wexo'))[1];
      assert.deepEqual(marks.slice(2).map((c) => c.args.isManualDisconnect), [true, false]);
      assert.ok(marks[3].at - stop.at >= 950, 'mark cleared about 1 s after the stop');
      // The watcher takes the manual stop for what it is.
      assert.equal(await page.locator('.Vue-Toastification__toast-body', { hasText: '连接已断开' }).count(), 0);
    },
  },
  {
    name: 'without peers the table says so',
    async run({ open }) {
      const page = await open({ state: connectedState() }, { hash: '/connected' });
      await page.getByText('暂无其他已接入设备').waitFor();
      await setReply(page, 'send_tap', null);
    },
  },
];
