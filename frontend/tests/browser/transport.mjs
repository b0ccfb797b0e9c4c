import { attachFakeNative } from './fakeNative.mjs';
import { assert, waitForHash } from './helpers.mjs';

export const tests = [
  {
    name: 'the page speaks the browser transport over a WebSocket with its token',
    async run({ base, server, openUrl }) {
      const answers = {
        check_admin_privilege: { value: true },
        config_get_machine_code_detail: { value: { code: 10000, message: 'success' } },
        config_get_all_configs: { value: { code: 10000, message: 'success', data: { configs: [] } } },
        get_app_runtime_state: { value: { deviceName: '' } },
        store_get: { value: null },
      };
      const native = attachFakeNative(server, { token: 'tok-1', answers });
      const page = await openUrl(`${base}?token=tok-1`);
      await waitForHash(page, '/processing');
      assert.deepEqual(native.seen.upgrades, ['/bridge?token=tok-1']);
      const cmds = native.seen.calls.map((c) => c.cmd);
      assert.ok(cmds.includes('store_get') && cmds.includes('check_admin_privilege'), cmds.join(','));
      // The processing page hydrates too: the native side's copy carries the name from now on.
      answers.get_app_runtime_state = { value: { deviceName: '经由浏览器' } };
      native.push('app-runtime-state-updated', { deviceName: '经由浏览器' });
      await page.getByText('欢迎你，经由浏览器').waitFor();
      // A rejected call arrives as the command's text (the node selector's first list refresh).
      answers.config_get_all_configs = { error: '配置服务器：请求接口 /configs 失败' };
      await waitForHash(page, '/node-selector');
      await page.locator('.Vue-Toastification__toast-body', { hasText: '节点信息更新失败：配置服务器：请求接口 /configs 失败' }).waitFor();
    },
  },
];
