import { join } from 'node:path';
import { assert, connectedState, lowContrastTexts, setState } from './helpers.mjs';
import { catalogue } from './services.mjs';

const quietRefresh = { refresh_service_catalog: { value: { success: true, services: [] } } };

const peers = [
  { name: '沉稳的云雀', ip: '198.51.100.3', version: '0.4.7-beta', latency: '12' },
  { name: 'build-box', ip: '198.51.100.4', version: '', latency: '9999' },
  { name: '灵巧的海风', ip: '198.51.100.5', version: '0.4.6-beta', latency: '检测中' },
];
const nodes = [
  { server_id: 'n1', server_name: '华东主节点' },
  { server_id: 'n2', server_name: '华南备用节点' },
  { server_id: 'n3', server_name: 'Tokyo' },
  { server_id: 'n4', server_name: 'Frankfurt' },
];

const pages = [
  { name: 'register', hash: '/register', text: '开始使用' },
  { name: 'node-selector', hash: '/node-selector', state: connectedState({ servers: nodes }), text: '华东主节点' },
  // Disabled menu entries and the disabled connect button.
  { name: 'node-selector-idle', hash: '/node-selector', state: { deviceName: 'dev-1', servers: nodes }, text: '请先选择节点' },
  { name: 'connected', hash: '/connected', state: connectedState({ wexoDevices: peers }), text: '沉稳的云雀' },
  {
    name: 'connected-notice',
    hash: '/connected',
    state: connectedState({ wexoDevices: peers, connectionNotice: '安全提示：网络密码为空，任何人都能算出密钥' }),
    text: '安全提示',
  },
  { name: 'service-center', hash: '/service-center', state: connectedState({ publishedServices: catalogue }), replies: quietRefresh, text: '书房' },
  {
    name: 'service-dialog',
    hash: '/service-center',
    state: connectedState({ publishedServices: catalogue }),
    replies: quietRefresh,
    text: '书房',
    async act(page) {
      await page.locator('[data-test="group-head"]').nth(1).click();
      await page.locator('[data-test="service-row"]').first().click();
      await page.locator('[data-test="service-dialog"]').waitFor();
    },
  },
  {
    name: 'proxy',
    hash: '/proxy',
    state: connectedState({ publishedServices: catalogue }),
    replies: quietRefresh,
    proxyConfig: { outletId: 'n1|Eve<img src=x onerror="window.__pwned=1">|sock', presetIds: ['steam-non-download'] },
    proxyRuntime: { status: 'error', matchedConnections: 0, lastError: '系统代理：写入代理设置失败' },
    text: 'Steam 非下载',
  },
  { name: 'settings', hash: '/settings', state: connectedState(), text: '程序设置' },
  {
    name: 'update-dialog',
    hash: '/settings',
    state: connectedState({ latestClientVersion: { version: '0.5.0', downloadUrl: 'https://updates.example/q.deb' } }),
    text: '有可用更新',
    async act(page) {
      await page.locator('[data-test="update-button"]').click();
      await page.locator('[data-test="update-dialog"]').waitFor();
    },
  },
  { name: 'reconnect', hash: '/connected', state: connectedState(), text: '已连接至', drop: true },
];

export const tests = ['light', 'dark'].map((theme) => ({
  name: `screenshots of the main pages, ${theme}`,
  async run({ open, artifacts }) {
    const faults = [];
    for (const p of pages) {
      const page = await open(
        { state: p.state, replies: p.replies, settings: { theme }, proxyConfig: p.proxyConfig, proxyRuntime: p.proxyRuntime },
        { hash: p.hash, colorScheme: theme },
      );
      await page.getByText(p.text).first().waitFor();
      if (p.act) await p.act(page);
      if (p.drop) {
        await setState(page, { wexoConnectedStatus: 'connecting' });
        await page.locator('[data-test="reconnect-overlay"]').waitFor();
      }
      await page.evaluate(() => document.fonts.ready);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme);
      await page.screenshot({ path: join(artifacts, `${p.name}-${theme}.png`) });
      // The sign-in pages draw on a picture of their own; the main pages must read well.
      const low = p.hash === '/register' ? [] : await lowContrastTexts(page);
      if (low.length) faults.push(`${p.name}: ${low.join(', ')}`);
    }
    assert.deepEqual(faults, [], `texts below 4.5:1 in the ${theme} theme`);
  },
}));
