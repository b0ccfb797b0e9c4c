import { assert, calls, connectedState, emit, expectToast, pollCalls, setState, sleep, toastTexts } from './helpers.mjs';

const offer = { version: '0.5.0', downloadUrl: 'https://updates.example/quorvane-0.5.0.deb' };
const dialog = '[data-test="update-dialog"]';
const button = (page, test) => page.locator(`[data-test="update-${test}"]`);

async function blocks(page) {
  return page.evaluate(() =>
    ['downloading', 'installing', 'downloaded'].filter((b) => document.querySelector(`[data-test="update-${b}"]`)),
  );
}

export const tests = [
  {
    name: 'update: the status read on showing the menu, the check 2 s later, the button follows the store',
    async run({ open }) {
      const T0 = Date.UTC(2026, 3, 1, 2, 0, 0);
      const page = await open({ state: connectedState() }, { hash: '/node-selector', clock: T0 });
      await page.locator('[data-test="menu-settings"]').waitFor();
      const [status] = await pollCalls(page, 'get_update_status');
      await page.clock.runFor(2100);
      const [check] = await pollCalls(page, 'check_for_updates');
      // Times on the page's clock: the check follows the status read by 2 s.
      assert.ok(check.at - status.at >= 2000 && check.at - status.at < 3000, `${check.at - status.at} ms`);
      await page.clock.runFor(5000);
      assert.equal((await calls(page, 'check_for_updates')).length, 1);
      assert.equal(await button(page, 'button').count(), 0);
      await setState(page, { latestClientVersion: offer });
      await button(page, 'button').waitFor();
      assert.equal((await button(page, 'button').textContent()).trim(), '有可用更新');
      await button(page, 'button').click();
      assert.equal((await page.locator('[data-test="update-current"]').textContent()).trim(), '当前版本：0.4.7-beta');
      assert.equal((await page.locator('[data-test="update-latest"]').textContent()).trim(), '最新版本：0.5.0');
      assert.deepEqual(await blocks(page), []);
      await button(page, 'cancel').click();
      assert.equal(await page.locator(dialog).count(), 0);
      await setState(page, { latestClientVersion: null });
      await button(page, 'button').waitFor({ state: 'detached' });
    },
  },
  {
    name: 'update: download with progress, cancel and reopen, a refused install offers the install again',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState({ latestClientVersion: offer }),
          replies: {
            download_update: { seq: [{ value: { success: false, error: '更新下载：下载安装包请求失败' } }, { hold: true }] },
            install_update: {
              seq: [
                { value: { success: false, error: '更新安装：启动安装程序失败：更新安装：安装包签名无效' } },
                { hold: true },
              ],
            },
          },
        },
        { hash: '/settings' },
      );
      await button(page, 'button').click();
      await button(page, 'download').click();
      await expectToast(page, 'error', '下载更新失败：更新下载：下载安装包请求失败');
      assert.deepEqual(await blocks(page), []);
      await button(page, 'download').waitFor();

      await button(page, 'download').click();
      await page.locator('[data-test="update-downloading"]').waitFor();
      assert.ok(await button(page, 'cancel').isDisabled());
      assert.equal(await button(page, 'download').count(), 0);
      assert.equal((await page.locator('[data-test="update-percent"]').textContent()).trim(), '0%');
      await emit(page, 'update-download-progress', 33);
      await page.waitForFunction(() => document.querySelector('[data-test="update-percent"]').textContent.trim() === '33%');
      assert.equal(await page.locator(`${dialog} progress`).evaluate((p) => p.value), 33);
      await emit(page, 'update-download-progress', 100);
      await page.evaluate(() => window.__double.release('download_update', { value: { success: true } }));
      await expectToast(page, 'success', '更新下载完成');
      assert.deepEqual(await blocks(page), ['downloaded']);
      await page.getByText('更新已下载完成，是否立即安装？').waitFor();
      await button(page, 'cancel').click();
      await button(page, 'button').click();
      await button(page, 'install').waitFor();
      assert.deepEqual(await blocks(page), ['downloaded']);

      await button(page, 'install').click();
      await expectToast(page, 'error', '安装更新失败：更新安装：启动安装程序失败：更新安装：安装包签名无效');
      await button(page, 'install').waitFor();
      assert.deepEqual(await blocks(page), ['downloaded']);
      await button(page, 'install').click();
      await page.locator('[data-test="update-installing"]').waitFor();
      await page.getByText('应用会在安装程序启动后自动关闭。').waitFor();
      assert.ok(await button(page, 'cancel').isDisabled());
      assert.equal(await button(page, 'install').count(), 0);
      await page.evaluate(() => window.__double.release('install_update', { value: { success: true } }));
      await sleep(200);
      // The client ends now; the dialog stays as it is until then.
      assert.deepEqual(await blocks(page), ['installing']);
      assert.equal((await calls(page, 'install_update')).length, 2);
    },
  },
  {
    name: 'update: an offer that changes after the download drops the install',
    async run({ open }) {
      const page = await open({ state: connectedState({ latestClientVersion: offer }) }, { hash: '/settings' });
      await button(page, 'button').click();
      await button(page, 'download').click();
      await button(page, 'install').waitFor();
      // A new check found another package: the native side discarded the download record.
      await setState(page, { latestClientVersion: { version: '0.5.1', downloadUrl: 'https://updates.example/quorvane-0.5.1.deb' } });
      await button(page, 'download').waitFor();
      assert.equal(await button(page, 'install').count(), 0);
      assert.equal((await page.locator('[data-test="update-latest"]').textContent()).trim(), '最新版本：0.5.1');
      await button(page, 'download').click();
      await button(page, 'install').waitFor();
      await button(page, 'cancel').click();
      await setState(page, { latestClientVersion: null });
      await button(page, 'button').waitFor({ state: 'detached' });
      await setState(page, { latestClientVersion: offer });
      await button(page, 'button').click();
      await button(page, 'download').waitFor();
      assert.equal(await button(page, 'install').count(), 0);
      assert.deepEqual(await toastTexts(page), ['更新下载完成', '更新下载完成']);
    },
  },
];
