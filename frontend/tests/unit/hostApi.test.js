import { afterEach, describe, expect, it, vi } from 'vitest';
import { createHostAPI } from '../../src/host/hostApi.js';

function fakeHost(answers = {}) {
  const invoked = [];
  const subscribers = [];
  return {
    invoked,
    subscribers,
    invoke: vi.fn((cmd, args) => {
      invoked.push({ cmd, args });
      const a = answers[cmd];
      if (a && 'error' in a) return Promise.reject(a.error);
      return Promise.resolve(a ? a.value : null);
    }),
    listen: vi.fn((event, handler) => {
      const sub = { event, handler, off: vi.fn() };
      subscribers.push(sub);
      return Promise.resolve(sub.off);
    }),
    getCurrentWindow: () => ({ minimize: () => Promise.reject('not allowed') }),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('hostAPI commands', () => {
  it.each([
    ['connectToServer', [{ serverName: 'A', deviceName: 'd' }], 'connect_to_server', { request: { serverName: 'A', deviceName: 'd' } }],
    ['sendTap', ['198.51.100.2', 'me'], 'send_tap', { request: { peerIp: '198.51.100.2', deviceName: 'me' } }],
    ['sendPrivateMessage', ['198.51.100.2', 'me', ' hi '], 'send_private_message', { request: { peerIp: '198.51.100.2', deviceName: 'me', message: ' hi ' } }],
    ['setManualDisconnect', [true], 'set_manual_disconnect', { isManualDisconnect: true }],
    ['setHasTriedAutoConnectOnStartup', [true], 'set_has_tried_auto_connect_on_startup', { hasTried: true }],
    ['speedTestServers', [{ serverIds: ['a'] }], 'speed_test_servers', { request: { serverIds: ['a'] } }],
    ['configUpdateDeviceName', ['n'], 'config_update_device_name', { newName: 'n' }],
    ['testProxyOutlet', ['o'], 'test_proxy_outlet', { outletId: 'o' }],
    ['isAdmin', [], 'check_admin_privilege', undefined],
  ])('%s sends %s', async (method, args, cmd, record) => {
    const host = fakeHost();
    await createHostAPI(host)[method](...args);
    expect(host.invoked).toEqual([{ cmd, args: record }]);
  });

  it('settingsStore.set drops the reply, get passes the value and null through', async () => {
    const host = fakeHost({ store_set: { value: { success: false, error: '设置：保存 theme 失败：x' } }, store_get: { value: false } });
    const api = createHostAPI(host);
    await expect(api.settingsStore.set('theme', 'dark')).resolves.toBeUndefined();
    await expect(api.settingsStore.get('x')).resolves.toBe(false);
  });

  it('sendInputToCli answers alone', async () => {
    const host = fakeHost();
    await expect(createHostAPI(host).sendInputToCli()).resolves.toEqual({
      success: false,
      error: '内置内核模式不支持向命令行发送输入',
    });
    expect(host.invoked).toEqual([]);
  });

  it('minimizeWindow rejects when the shell refuses', async () => {
    await expect(createHostAPI(fakeHost()).minimizeWindow()).rejects.toBe('not allowed');
  });
});

describe('fallbacks', () => {
  it('openExternal opens every address only when the command rejects', async () => {
    const open = vi.fn();
    vi.stubGlobal('open', open);
    const urls = ['https://example.com/a', 'https://example.com/b'];
    await createHostAPI(fakeHost({ open_external: { value: { success: false, error: 'x' } } })).openExternal(urls);
    expect(open).not.toHaveBeenCalled();
    await createHostAPI(fakeHost({ open_external: { error: 'refused' } })).openExternal(urls);
    expect(open.mock.calls).toEqual(urls.map((u) => [u, '_blank', 'noopener,noreferrer']));
  });

  it.each([
    ['allowed', { value: { success: true, urls: ['https://example.com/a', 'https://example.com/b'] } }, { success: true }, 2],
    ['refused by the rules', { value: { success: false, error: '外部链接：只能打开 http 或 https 链接' } },
      { success: false, error: '外部链接：只能打开 http 或 https 链接' }, 0],
    // Without the native check nothing is opened.
    ['not checked (the client gone)', { error: new Error('bridge connection closed') }, null, 0],
  ])('on the browser transport the page opens what the native rules allow: %s', async (_, answer, result, windows) => {
    const opened = vi.fn();
    vi.stubGlobal('open', opened);
    const host = { ...fakeHost({ 'page|open-external': answer }), transportKind: () => 'browser' };
    const api = createHostAPI(host);
    const urls = ['https://example.com/a', 'https://example.com/b'];
    if (result) await expect(api.openExternalChecked(urls)).resolves.toEqual(result);
    else await expect(api.openExternalChecked(urls)).rejects.toBeInstanceOf(Error);
    await api.openExternal(urls);
    // Once by each of the two calls.
    expect(opened.mock.calls).toEqual(
      Array.from({ length: windows * 2 }, (_, i) => [urls[i % 2], '_blank', 'noopener,noreferrer']),
    );
    expect(host.invoked.map((c) => c.cmd)).toEqual(['page|open-external', 'page|open-external']);
  });

  it.each([
    ['granted', undefined, 1],
    ['default', 'granted', 1],
    ['default', 'denied', 0],
    ['denied', undefined, 0],
  ])('showNotification with permission %s (answer %s) shows %i', async (permission, answer, shown) => {
    const made = [];
    class FakeNotification {
      static permission = permission;
      static requestPermission = vi.fn(() => Promise.resolve(answer));
      constructor(title, options) {
        made.push([title, options.body]);
      }
    }
    vi.stubGlobal('Notification', FakeNotification);
    await createHostAPI(fakeHost({ show_notification: { error: 'no shell' } })).showNotification('t', 'b');
    expect(made.length).toBe(shown);
    if (permission === 'denied') expect(FakeNotification.requestPermission).not.toHaveBeenCalled();
  });
});

describe('listener registry', () => {
  it('converts progress payloads and removes every handle of an event', async () => {
    const host = fakeHost();
    const api = createHostAPI(host);
    const seen = [];
    api.onUpdateDownloadProgress((p) => seen.push(p));
    api.onUpdateDownloadProgress(() => {});
    await flush();
    host.subscribers[0].handler({ event: 'update-download-progress', payload: 57 });
    host.subscribers[0].handler({ event: 'update-download-progress', payload: null });
    host.subscribers[0].handler({ event: 'update-download-progress' });
    expect(seen).toEqual([57, 0, 0]);
    api.removeAllListeners('update-download-progress');
    expect(host.subscribers.map((s) => s.off.mock.calls.length)).toEqual([1, 1]);
    api.removeAllListeners('update-download-progress');
    api.removeAllListeners('never-subscribed');
    expect(host.subscribers.map((s) => s.off.mock.calls.length)).toEqual([1, 1]);
  });

  it('keeps a subscription whose confirmation arrives after removeAllListeners', async () => {
    let confirm;
    const off = vi.fn();
    const host = { ...fakeHost(), listen: () => new Promise((r) => (confirm = () => r(off))) };
    const api = createHostAPI(host);
    api.onAppRuntimeStateUpdated(() => {});
    api.removeAllListeners('app-runtime-state-updated');
    confirm();
    await flush();
    expect(off).not.toHaveBeenCalled();
    api.removeAllListeners('app-runtime-state-updated');
    expect(off).toHaveBeenCalledTimes(1);
  });

  it('calls the silent-start handler without arguments', async () => {
    const host = fakeHost();
    const handler = vi.fn();
    createHostAPI(host).onCheckAutoConnectOnSilentStart(handler);
    await flush();
    host.subscribers[0].handler({ event: 'check-auto-connect-on-silent-start', payload: null });
    expect(handler).toHaveBeenCalledWith();
  });
});

describe('api module', () => {
  it('rejects with the Chinese text of the failure', async () => {
    const { apiGetMachineCodeDetail, apiBindMachineCode } = await import('../../src/api.js');
    window.hostAPI = createHostAPI(
      fakeHost({
        config_get_machine_code_detail: { error: '配置服务器：请求接口 /machine-code-detail 失败' },
        config_bind_machine_code: { error: '' },
      }),
    );
    await expect(apiGetMachineCodeDetail()).rejects.toThrow('配置服务器：请求接口 /machine-code-detail 失败');
    await expect(apiBindMachineCode('n')).rejects.toThrow(/^请求失败$/);
    delete window.hostAPI;
  });
});

describe('calls that pass the CommandResult on', () => {
  it('saveSetting resolves with the reply of store_set', async () => {
    const failed = { success: false, error: '设置：保存 theme 失败：设置：无法写入设置文件 x' };
    const host = fakeHost({ store_set: { value: failed } });
    await expect(createHostAPI(host).saveSetting('theme', 'dark')).resolves.toEqual(failed);
    expect(host.invoked).toEqual([{ cmd: 'store_set', args: { key: 'theme', value: 'dark' } }]);
  });

  it.each([
    ['a reply', { value: { success: false, error: '外部链接：打开链接失败' } }, { success: false, error: '外部链接：打开链接失败' }, 0],
    // The check did not run: nothing is opened around it, and no success is claimed.
    ['a rejection', { error: 'host bridge unavailable' }, { success: false, error: 'host bridge unavailable' }, 0],
  ])('openExternalChecked with %s', async (_, answer, result, windows) => {
    const opened = vi.fn();
    vi.stubGlobal('open', opened);
    const host = fakeHost({ open_external: answer });
    await expect(createHostAPI(host).openExternalChecked('https://box.example/')).resolves.toEqual(result);
    expect(opened).toHaveBeenCalledTimes(windows);
  });
});
