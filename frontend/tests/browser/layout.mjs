import { assert, calls, connectedState, expectToast, waitForHash } from './helpers.mjs';

const longName = '长'.repeat(64) + 'n'.repeat(64);

export const tests = [
  {
    name: 'a 128-character device name is cut with an ellipsis and leaves breadcrumb and greeting whole',
    async run({ open }) {
      const page = await open({ state: connectedState({ deviceName: longName }) }, { hash: '/settings' });
      const name = page.locator('[data-test="greeting-name"]');
      await name.waitFor();
      const m = await page.evaluate(() => {
        const crumb = document.querySelector('[data-test="breadcrumb"]');
        const name = document.querySelector('[data-test="greeting-name"]');
        const whole = document.querySelector('[data-test="greeting"]');
        const suffix = name.nextElementSibling;
        return {
          crumbClipped: crumb.scrollWidth > crumb.clientWidth,
          crumbText: crumb.textContent.replace(/\s+/g, ''),
          nameClipped: name.scrollWidth > name.clientWidth,
          ellipsis: getComputedStyle(name).textOverflow,
          suffixClipped: suffix.scrollWidth > suffix.clientWidth,
          suffixRight: suffix.getBoundingClientRect().right,
          headerRight: whole.parentElement.getBoundingClientRect().right,
          title: whole.getAttribute('title'),
        };
      });
      assert.equal(m.crumbClipped, false);
      assert.equal(m.crumbText, '设置');
      assert.equal(m.nameClipped, true);
      assert.equal(m.ellipsis, 'ellipsis');
      assert.equal(m.suffixClipped, false);
      assert.ok(m.suffixRight <= m.headerRight, 'greeting inside the header');
      assert.equal(m.title, longName);
    },
  },
  {
    name: 'opening #/connected while disconnected goes to the node selector',
    async run({ open }) {
      const page = await open({ state: { deviceName: 'dev-1' } }, { hash: '/connected' });
      await waitForHash(page, '/node-selector');
      await page.getByText('请选择接入节点').waitFor();
      assert.equal(await page.locator('[data-test="disconnect"]').count(), 0);
      assert.equal((await calls(page, 'stop_wexo')).length, 0);
    },
  },
  {
    name: 'disabled menu entries show their state with a lock, in both themes',
    async run({ open }) {
      for (const colorScheme of ['light', 'dark']) {
        const page = await open({ state: { deviceName: 'dev-1' }, settings: { theme: colorScheme } }, { hash: '/node-selector', colorScheme });
        await page.locator('[data-test="menu-settings"]').waitFor();
        const locked = await page.locator('[data-test="menu-lock"]').count();
        assert.equal(locked, 3, colorScheme);
        assert.equal(await page.locator('[data-test="menu-proxy"]').getAttribute('aria-disabled'), 'true');
        const colours = await page.evaluate(() => [
          getComputedStyle(document.querySelector('[data-test="menu-settings"]')).color,
          getComputedStyle(document.querySelector('[data-test="menu-proxy"]')).color,
        ]);
        assert.notEqual(colours[0], colours[1], `${colorScheme}: disabled entries look like enabled ones`);
        const connect = page.locator('[data-test="connect"]');
        assert.ok(await connect.isDisabled());
        assert.equal(await connect.evaluate((b) => getComputedStyle(b).borderStyle), 'dashed');
      }
    },
  },
  {
    name: 'a failed nudge shows the native text with its prefix once',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState({ wexoDevices: [{ name: 'Bob', ip: '198.51.100.4', version: '0.4.7-beta', latency: '5' }] }),
          replies: { send_tap: { value: { success: false, error: '拍一拍发送失败：对方设备返回 HTTP 500' } } },
        },
        { hash: '/connected' },
      );
      await page.locator('[data-test="tap"]').click();
      await expectToast(page, 'error', '拍一拍发送失败：对方设备返回 HTTP 500');
    },
  },
];
