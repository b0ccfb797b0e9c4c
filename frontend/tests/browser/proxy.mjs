import {
  assert,
  calls,
  connectedState,
  disconnectedPatch,
  emit,
  expectToast,
  pollCalls,
  setReply,
  setState,
  toastTexts,
} from './helpers.mjs';

const outletService = (id, over = {}, proxy = {}) => ({
  serverId: 'n1',
  serverName: 'Alpha',
  publisherDeviceName: `[service] ${id}`,
  publisherZulIp: '198.51.100.30',
  serviceId: id,
  serviceName: id,
  description: '',
  accessMode: 'proxy',
  endpoints: [],
  proxy: { protocol: 'socks5', host: '198.51.100.30', port: 1080, tcp: true, udp: false, ...proxy },
  updatedAt: Date.UTC(2026, 3, 1, 2, 0, 5),
  ...over,
});
const services = [
  outletService('out-a', {}, { protocol: 'mixed' }),
  outletService('out-b', { updatedAt: 0 }, { host: ' 198.51.100.31 ', port: 3128, protocol: 'http' }),
  outletService('no-tcp', {}, { tcp: false }),
  outletService('blank', {}, { host: '   ' }),
  outletService('port0', {}, { port: 0 }),
];
const idOf = (name) => `n1|[service] ${name}|${name}`;

async function openProxy(open, extra = {}, options = {}) {
  const page = await open(
    {
      state: connectedState({ publishedServices: services }),
      ...extra,
      replies: { refresh_service_catalog: { value: { success: true, services: [] } }, ...extra.replies },
    },
    { hash: '/proxy', ...options },
  );
  await page.locator('[data-test="status"]').waitFor();
  return page;
}

const text = async (page, test) => (await page.locator(`[data-test="${test}"]`).textContent()).trim();

export const tests = [
  {
    name: 'proxy: loads the stored form, lists only usable outlets and drops unknown presets',
    async run({ open }) {
      const page = await openProxy(open, {
        proxyConfig: { enabled: false, outletId: idOf('out-b'), presetIds: [], presetId: 'epic-non-download' },
      });
      await page.locator('[data-test="preset-row"]').first().waitFor();
      assert.equal(await text(page, 'status'), '代理未启动');
      assert.deepEqual((await page.locator('[data-test="preset-name"]').allTextContents()).map((t) => t.trim()), ['Epic 非下载']);
      assert.equal(await text(page, 'outlet-count'), '2');
      assert.deepEqual((await page.locator('[data-test="outlet-name"]').allTextContents()).map((t) => t.trim()), ['out-a', 'out-b']);
      assert.deepEqual((await page.locator('[data-test="outlet-protocol"]').allTextContents()).map((t) => t.trim()), ['HTTP/SOCKS5', 'HTTP']);
      // The host as the back end uses it: trimmed.
      assert.deepEqual((await page.locator('[data-test="outlet-address"]').allTextContents()).map((t) => t.trim()), ['198.51.100.30:1080', '198.51.100.31:3128']);
      assert.deepEqual((await page.locator('[data-test="outlet-time"]').allTextContents()).map((t) => t.trim()), ['04/01 10:00:05', '等待刷新']);
      assert.equal(await page.locator('[data-test="outlet"][aria-pressed="true"]').textContent().then((t) => t.includes('out-b')), true);
      const select = page.locator('[data-test="preset-select"]');
      assert.equal((await select.locator('option').first().textContent()).trim(), '选择预设规则');
      await select.selectOption('steam-non-download');
      assert.deepEqual((await page.locator('[data-test="preset-name"]').allTextContents()).map((t) => t.trim()), ['Steam 非下载', 'Epic 非下载']);
      assert.equal((await select.locator('option').first().textContent()).trim(), '已选择全部预设');
      assert.ok(await select.isDisabled());
      await page.getByRole('button', { name: '移除Epic 非下载' }).click();
      assert.deepEqual((await page.locator('[data-test="preset-name"]').allTextContents()).map((t) => t.trim()), ['Steam 非下载']);
      assert.equal((await calls(page, 'save_proxy_config')).length, 0);
      await page.locator('[data-test="save"]').click();
      await expectToast(page, 'success', '代理配置已保存');
      assert.deepEqual((await calls(page, 'save_proxy_config'))[0].args, {
        config: { enabled: false, outletId: idOf('out-b'), presetIds: ['steam-non-download'] },
      });
    },
  },
  {
    name: 'proxy: an unknown stored preset never reaches the next save',
    async run({ open }) {
      const page = await openProxy(open, {
        proxyConfig: { enabled: true, outletId: idOf('out-a'), presetIds: ['legacy-rule', 'steam-non-download'] },
      });
      await page.locator('[data-test="preset-row"]').first().waitFor();
      await page.locator('[data-test="save"]').click();
      await expectToast(page, 'success', '代理配置已保存');
      assert.deepEqual((await calls(page, 'save_proxy_config'))[0].args.config.presetIds, ['steam-non-download']);
      assert.equal((await calls(page, 'save_proxy_config'))[0].args.config.enabled, true);
    },
  },
  {
    name: 'proxy: saves before it starts, then stops; a failed start shows the back end state',
    async run({ open }) {
      const page = await openProxy(open, {
        proxyConfig: { outletId: null, presetIds: ['steam-non-download'] },
        replies: {
          start_proxy: {
            seq: [
              {
                value: { success: false, error: '代理：当前没有在线代理出口，请确认 Olvesta 的代理服务已上报' },
                proxy: {
                  status: 'waitingForOutlet',
                  activeOutletId: idOf('out-a'),
                  matchedConnections: 0,
                  lastError: '代理：当前没有在线代理出口，请确认 Olvesta 的代理服务已上报',
                },
              },
            ],
          },
        },
      });
      const toggle = page.locator('[data-test="toggle"]');
      // Nothing selected on mount; the first outlet arrives with the next catalogue update.
      assert.ok(await toggle.isDisabled());
      await setState(page, { publishedServices: [...services, outletService('late', {}, { tcp: false })] });
      await page.locator('[data-test="outlet"][aria-pressed="true"]').waitFor();
      assert.ok(await toggle.isEnabled());
      assert.equal((await toggle.textContent()).trim(), '启动代理');
      await toggle.click();
      await expectToast(page, 'error', '代理：当前没有在线代理出口，请确认 Olvesta 的代理服务已上报');
      const order = (await calls(page)).map((c) => c.cmd).filter((c) => ['save_proxy_config', 'start_proxy', 'get_proxy_runtime_state'].includes(c));
      assert.deepEqual(order.slice(-3), ['save_proxy_config', 'start_proxy', 'get_proxy_runtime_state']);
      assert.deepEqual((await calls(page, 'save_proxy_config'))[0].args.config.outletId, idOf('out-a'));
      assert.equal(await text(page, 'status'), '正在等待可用代理出口');
      assert.equal(await text(page, 'error-box'), '代理：当前没有在线代理出口，请确认 Olvesta 的代理服务已上报');

      await setReply(page, 'start_proxy', null);
      await toggle.click();
      await expectToast(page, 'success', '代理已启动');
      assert.equal((await toggle.textContent()).trim(), '停止代理');
      await page.evaluate((id) =>
        window.__double.setProxy({
          status: 'running',
          activeOutletId: id,
          activeOutlet: { id, publisherDeviceName: '[service]', host: '198.51.100.30', port: 1080 },
          matchedConnections: 3,
        }),
      idOf('out-a'));
      await page.waitForFunction(() => document.querySelector('[data-test="status"]').textContent.trim() === '代理运行中，Olvesta');
      // Running: the button stops even with nothing selected.
      await page.getByRole('button', { name: '移除Steam 非下载' }).click();
      assert.ok(await toggle.isEnabled());
      await toggle.click();
      await expectToast(page, 'success', '代理已停止');
      assert.equal(await text(page, 'status'), '代理未启动');
      assert.ok(await toggle.isDisabled());
    },
  },
  {
    name: 'proxy: a gone outlet is replaced by the first left, an empty list keeps the choice',
    async run({ open }) {
      const page = await openProxy(open, { proxyConfig: { outletId: idOf('out-b'), presetIds: ['steam-non-download'] } });
      await page.locator('[data-test="outlet"]').nth(1).waitFor();
      await page.locator('[data-test="outlet"]').nth(1).click();
      await setState(page, { publishedServices: services.filter((s) => s.serviceId !== 'out-b').concat([outletService('out-c')]) });
      await page.waitForFunction(() => document.querySelector('[data-test="outlet"][aria-pressed="true"]')?.textContent.includes('out-a'));
      await setState(page, { publishedServices: [] });
      await page.locator('[data-test="outlets-empty"]').waitFor();
      assert.ok(await page.locator('[data-test="toggle"]').isDisabled());
      assert.ok(await page.locator('[data-test="test-outlet"]').isEnabled());
      await page.locator('[data-test="test-outlet"]').click();
      await expectToast(page, 'success', '代理出口可用');
      assert.deepEqual((await calls(page, 'test_proxy_outlet'))[0].args, { outletId: idOf('out-a') });
      await page.locator('[data-test="save"]').click();
      await expectToast(page, 'success', '代理配置已保存');
      assert.equal((await calls(page, 'save_proxy_config'))[0].args.config.outletId, idOf('out-a'));
      await setState(page, { isManualDisconnect: true });
      await setState(page, disconnectedPatch);
      await page.locator('[data-test="outlets-disconnected"]').waitFor();
      assert.ok(await page.locator('[data-test="refresh-outlets"]').isDisabled());
    },
  },
  {
    name: 'proxy: a call rejected while mounting shows its toast, and the page still follows the back end',
    async run({ open }) {
      const T0 = Date.UTC(2026, 3, 1, 2, 0, 0);
      const page = await openProxy(
        open,
        {
          replies: {
            get_proxy_config: { error: '代理配置：读取配置失败' },
            refresh_service_catalog: { seq: [{ error: 'bridge connection closed' }, { value: { success: false, error: '服务中心：向 Tarnwick 请求服务列表失败' } }] },
            test_proxy_outlet: { value: { success: false, error: '代理出口测试：连接超时' } },
          },
        },
        { clock: T0 },
      );
      await expectToast(page, 'error', '代理配置：读取配置失败');
      await expectToast(page, 'error', '代理出口刷新失败：发生未知错误，请查看客户端日志获取详细信息');
      await emit(page, 'proxy-runtime-state-updated', { status: 'error', matchedConnections: 0, lastError: '系统代理：写入代理设置失败' });
      await page.waitForFunction(() => document.querySelector('[data-test="status"]').textContent.trim() === '代理启动失败');
      assert.equal(await text(page, 'error-box'), '系统代理：写入代理设置失败');
      await page.clock.runFor(15500);
      await pollCalls(page, 'refresh_service_catalog', 2);
      await expectToast(page, 'error', '服务中心：向 Tarnwick 请求服务列表失败');
      await setState(page, { publishedServices: [...services, outletService('late', {}, { tcp: false })] });
      await page.locator('[data-test="outlet"][aria-pressed="true"]').waitFor();
      await page.locator('[data-test="test-outlet"]').click();
      await page.clock.runFor(100);
      await expectToast(page, 'error', '代理出口测试：连接超时');
      assert.ok(!(await toastTexts(page)).includes('代理出口可用'));
    },
  },
];

tests.push({
  name: 'proxy: the running proxy\'s local address is shown with a copy button, and only while it runs',
  async run({ open }) {
    const page = await openProxy(open, { proxyConfig: { outletId: idOf('out-a'), presetIds: ['steam-non-download'] } });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    assert.equal(await page.locator('[data-test="local-address"]').count(), 0);
    await page.evaluate((id) =>
      window.__double.setProxy({
        status: 'running',
        activeOutletId: id,
        activeOutlet: { id, publisherDeviceName: '[service]', host: '198.51.100.30', port: 1080 },
        matchedConnections: 0,
        localAddress: '127.0.0.1:41873',
      }),
    idOf('out-a'));
    await page.locator('[data-test="local-address"]').getByText('127.0.0.1:41873').waitFor();
    await page.locator('[data-test="copy-local-address"]').click();
    await expectToast(page, 'success', '已复制本地代理地址 127.0.0.1:41873');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '127.0.0.1:41873');
    await page.evaluate(() => window.__double.setProxy({ status: 'stopped', matchedConnections: 0, localAddress: '127.0.0.1:41873' }));
    await page.locator('[data-test="local-address"]').waitFor({ state: 'detached' });
  },
});
