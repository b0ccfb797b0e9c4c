import { assert, calls, connectedState, expectToast, setReply, setState, sleep, toastTexts } from './helpers.mjs';

const KEYS = [
  'theme',
  'closeBehavior',
  'trayNotificationEnabled',
  'connectionSuccessNotificationEnabled',
  'connectionLostNotificationEnabled',
  'autoConnectEnabled',
  'silentStartEnabled',
  'httpServerEnabled',
];

async function openSettings(open, scenario = {}, options = {}) {
  const page = await open({ state: connectedState(), ...scenario }, { hash: '/settings', ...options });
  await page.locator('[data-test="page-Settings"]').waitFor();
  return page;
}

async function shown(page) {
  return page.evaluate(() => {
    const q = (t) => document.querySelector(`[data-test="${t}"]`);
    const pressed = [...document.querySelectorAll('[data-test^="theme-"]')].find((b) => b.getAttribute('aria-pressed') === 'true');
    const toggles = {};
    for (const el of document.querySelectorAll('[data-test^="toggle-"]')) toggles[el.dataset.test.slice(7)] = el.checked;
    return {
      theme: pressed?.dataset.test.slice(6) ?? null,
      closeBehavior: q('close-exit').checked ? 'exit' : q('close-tray').checked ? 'tray' : null,
      trayRowVisible: q('row-trayNotificationEnabled').offsetParent !== null,
      ...toggles,
      dataTheme: document.documentElement.getAttribute('data-theme'),
    };
  });
}

const storeSets = async (page) => (await calls(page, 'store_set')).map((c) => c.args);

export const tests = [
  {
    name: 'settings: an empty settings file shows the defaults, and loading writes nothing',
    async run({ open }) {
      const page = await openSettings(open);
      await sleep(300);
      assert.deepEqual(await shown(page), {
        theme: 'system',
        closeBehavior: 'tray',
        trayRowVisible: true,
        trayNotificationEnabled: true,
        connectionSuccessNotificationEnabled: true,
        connectionLostNotificationEnabled: true,
        autoConnectEnabled: false,
        silentStartEnabled: false,
        httpServerEnabled: true,
        dataTheme: null,
      });
      const read = (await calls(page, 'store_get')).map((c) => c.args.key);
      for (const key of KEYS) assert.ok(read.includes(key), key);
      assert.deepEqual(await storeSets(page), []);
    },
  },
  {
    name: 'settings: each change is written by itself; the tray toggle is hidden, not removed',
    async run({ open }) {
      const page = await openSettings(open, { settings: { trayNotificationEnabled: false, theme: 'light' } });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
      assert.equal((await shown(page)).trayNotificationEnabled, false);
      await page.locator('[data-test="theme-dark"]').click();
      assert.equal((await shown(page)).dataTheme, 'dark');
      await page.locator('[data-test="theme-system"]').click();
      assert.equal((await shown(page)).dataTheme, null);
      await page.locator('[data-test="close-exit"]').check();
      let s = await shown(page);
      assert.equal(s.trayRowVisible, false);
      assert.equal(await page.locator('[data-test="toggle-trayNotificationEnabled"]').count(), 1);
      await page.locator('[data-test="close-tray"]').check();
      s = await shown(page);
      assert.equal(s.trayRowVisible, true);
      assert.equal(s.trayNotificationEnabled, false);
      await page.locator('[data-test="toggle-httpServerEnabled"]').click();
      await page.locator('[data-test="toggle-autoConnectEnabled"]').click();
      await sleep(200);
      assert.deepEqual(await storeSets(page), [
        { key: 'theme', value: 'dark' },
        { key: 'theme', value: 'system' },
        { key: 'closeBehavior', value: 'exit' },
        { key: 'closeBehavior', value: 'tray' },
        { key: 'httpServerEnabled', value: false },
        { key: 'autoConnectEnabled', value: true },
      ]);
      assert.deepEqual(await toastTexts(page), []);
    },
  },
  {
    name: 'settings: a stored value that arrives after the user changed the control is dropped',
    async run({ open }) {
      const page = await open(
        { state: connectedState(), settings: { theme: 'light', autoConnectEnabled: false, silentStartEnabled: true }, replies: { store_get: { hold: true } } },
        { hash: '/settings' },
      );
      await page.locator('[data-test="theme-dark"]').click();
      await page.locator('[data-test="toggle-autoConnectEnabled"]').click();
      // Every read answers now, the root view's theme read first.
      await page.evaluate(() => window.__double.release('store_get', { value: 'light' }, 'theme'));
      const answers = { theme: 'light', autoConnectEnabled: false, silentStartEnabled: true };
      for (const key of KEYS) {
        await page.evaluate(([k, v]) => window.__double.release('store_get', { value: v }, k), [key, answers[key] ?? null]);
      }
      await sleep(300);
      const s = await shown(page);
      assert.equal(s.theme, 'dark');
      assert.equal(s.dataTheme, 'dark');
      assert.equal(s.autoConnectEnabled, true);
      assert.equal(s.silentStartEnabled, true);
      assert.deepEqual(await storeSets(page), [
        { key: 'theme', value: 'dark' },
        { key: 'autoConnectEnabled', value: true },
      ]);
    },
  },
  {
    name: 'settings: a failed save shows the native text and the control keeps its value',
    async run({ open }) {
      const error = '设置：保存 theme 失败：设置：无法写入设置文件 Permission denied (os error 13)';
      const page = await openSettings(open, { replies: { store_set: { value: { success: false, error } } } });
      await page.locator('[data-test="theme-dark"]').click();
      await expectToast(page, 'error', error);
      const s = await shown(page);
      assert.equal(s.theme, 'dark');
      assert.equal(s.dataTheme, 'dark');
    },
  },
  {
    name: 'settings: a stored value of the wrong type reads as the default and is not written back',
    async run({ open }) {
      const page = await openSettings(open, {
        settings: { theme: 5, closeBehavior: false, trayNotificationEnabled: 'no', autoConnectEnabled: 1, httpServerEnabled: 'false' },
      });
      await sleep(300);
      const s = await shown(page);
      assert.equal(s.theme, 'system');
      assert.equal(s.closeBehavior, 'tray');
      assert.equal(s.trayNotificationEnabled, true);
      assert.equal(s.autoConnectEnabled, false);
      assert.equal(s.httpServerEnabled, true);
      assert.deepEqual(await storeSets(page), []);
    },
  },
  {
    name: 'settings: rename outcomes, one call for a double click',
    async run({ open }) {
      const page = await openSettings(open, {
        replies: {
          config_update_device_name: {
            seq: [
              { hold: true },
              { value: { code: 10003, message: '设备名已被占用', data: null } },
              { error: '配置服务器：请求接口 /update-device-name 失败' },
            ],
          },
        },
      });
      const input = page.locator('[data-test="device-name"]');
      const save = page.locator('[data-test="save-name"]');
      assert.equal(await input.inputValue(), 'dev-1');
      assert.equal(await input.getAttribute('maxlength'), '128');
      await input.fill('   ');
      assert.ok(await save.isDisabled());
      await input.fill('  dev-1 ');
      assert.ok(await save.isDisabled());
      await input.fill('书房电脑');
      await input.press('End');
      await page.keyboard.type('x'.repeat(200));
      assert.equal((await input.inputValue()).length, 128);
      await input.fill(' 书房电脑 ');
      await save.dblclick();
      await sleep(200);
      assert.equal((await calls(page, 'config_update_device_name')).length, 1);
      assert.deepEqual((await calls(page, 'config_update_device_name'))[0].args, { newName: '书房电脑' });
      assert.ok(await save.isDisabled());
      await page.evaluate(() =>
        window.__double.release('config_update_device_name', {
          value: { code: 10000, message: 'success', data: null },
          state: { deviceName: '书房电脑' },
        }),
      );
      await expectToast(page, 'success', '设备名已更新，下次连接时生效');
      await page.waitForFunction(() => document.querySelector('[data-test="save-name"]').disabled);

      await input.fill('客厅');
      await save.click();
      await expectToast(page, 'error', '设备名更新失败：设备名已被占用');
      assert.equal(await input.inputValue(), '客厅');
      await save.click();
      await expectToast(page, 'error', '设备名更新失败：配置服务器：请求接口 /update-device-name 失败');
      // The store follows the native side; an input the user has not touched follows the store.
      await input.fill('书房电脑');
      await setState(page, { deviceName: '新名字' });
      await page.waitForFunction(() => document.querySelector('[data-test="device-name"]').value === '新名字');
    },
  },
  {
    name: 'settings: the update check reports its three outcomes',
    async run({ open }) {
      const page = await openSettings(open, {
        replies: {
          check_for_updates: {
            seq: [
              { value: { success: true, updateAvailable: false, currentVersion: '0.4.7-beta' } },
              { value: { success: true, updateAvailable: true, currentVersion: '0.4.7-beta', latestVersion: '0.5.0', downloadUrl: 'https://updates.example/q.deb' } },
              { value: { success: false, updateAvailable: false, currentVersion: '0.4.7-beta', error: '配置服务器：请求接口 /latest-version 失败' } },
              { error: 'operation timed out' },
            ],
          },
        },
      });
      const button = page.locator('[data-test="check-update"]');
      // The side menu's own check runs 2 s after it is shown; wait for it to be out of the way.
      await sleep(2300);
      await setReply(page, 'check_for_updates', {
        seq: [
          { value: { success: true, updateAvailable: false, currentVersion: '0.4.7-beta' } },
          { value: { success: true, updateAvailable: true, currentVersion: '0.4.7-beta', latestVersion: '0.5.0', downloadUrl: 'https://updates.example/q.deb' } },
          { value: { success: false, updateAvailable: false, currentVersion: '0.4.7-beta', error: '配置服务器：请求接口 /latest-version 失败' } },
          { error: 'operation timed out' },
        ],
      });
      await button.click();
      await expectToast(page, 'success', '当前已经是最新版本 0.4.7-beta');
      await button.click();
      await expectToast(page, 'info', '发现新版本 0.5.0');
      await button.click();
      await expectToast(page, 'error', '检查更新失败：配置服务器：请求接口 /latest-version 失败');
      await button.click();
      await expectToast(page, 'error', '检查更新失败：请求超时，请检查网络连接后重试');
    },
  },
];

tests.push({
  name: 'settings: the window-only settings are left out in the browser transport, the rest stay',
  async run({ open }) {
    const page = await openSettings(open, { transport: 'browser' });
    await page.locator('[data-test="toggle-httpServerEnabled"]').waitFor();
    for (const t of ['row-closeBehavior', 'close-behavior', 'row-trayNotificationEnabled', 'row-silentStartEnabled']) {
      assert.equal(await page.locator(`[data-test="${t}"]`).count(), 0, t);
    }
    for (const t of ['connectionSuccessNotificationEnabled', 'connectionLostNotificationEnabled', 'autoConnectEnabled', 'httpServerEnabled']) {
      assert.equal(await page.locator(`[data-test="row-${t}"]`).count(), 1, t);
    }
    // The window shows them.
    const win = await openSettings(open);
    for (const t of ['row-closeBehavior', 'row-trayNotificationEnabled', 'row-silentStartEnabled']) {
      assert.equal(await win.locator(`[data-test="${t}"]`).count(), 1, t);
    }
  },
});
