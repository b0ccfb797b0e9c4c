import {
  assert,
  calls,
  connectedState,
  disconnectedPatch,
  expectToast,
  pollCalls,
  setReply,
  setState,
  toastTexts,
  waitForCall,
} from './helpers.mjs';

const hostile = 'Eve<img src=x onerror="window.__pwned=1">';
const svc = (over) => ({
  serverId: 'n1',
  serverName: 'Alpha',
  publisherDeviceName: '[service] 书房',
  publisherZulIp: '198.51.100.20',
  serviceId: 'web',
  serviceName: '网页',
  description: '家里的网页',
  accessMode: 'http',
  endpoints: ['http://198.51.100.20:8080/'],
  updatedAt: Date.UTC(2026, 3, 1, 2, 0, 5),
  ...over,
});
export const catalogue = [
  svc({}),
  svc({ serviceId: 'nas', serviceName: 'NAS', description: '', accessMode: 'HTTP', endpoints: ['http://198.51.100.20:5000/'] }),
  svc({
    publisherDeviceName: hostile,
    publisherZulIp: '198.51.100.21',
    serviceId: 'sock',
    serviceName: `<b>${hostile}</b>`,
    description: '<i>desc</i>',
    accessMode: 'proxy',
    endpoints: [],
    proxy: { protocol: 'socks5', host: '198.51.100.21', port: 1080, tcp: true, udp: false },
  }),
  svc({ serviceId: 'files', serviceName: '文件', accessMode: 'https', endpoints: ['198.51.100.20:443', 'https://198.51.100.20/files'] }),
];

const dialog = '[data-test="service-dialog"]';
const panelOf = async (page) =>
  page.evaluate(() => document.querySelector('[data-test^="panel-"], [data-test="groups"]')?.getAttribute('data-test'));

async function openCentre(open, extra = {}, options = {}) {
  const page = await open(
    {
      state: connectedState({ publishedServices: catalogue, serviceCatalogUpdatedAt: Date.UTC(2026, 3, 1, 2, 0, 5) }),
      ...extra,
      replies: { refresh_service_catalog: { value: { success: true, services: [] } }, ...extra.replies },
    },
    { hash: '/service-center', ...options },
  );
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  return page;
}

export const tests = [
  {
    name: 'service centre: the panels in their order of precedence',
    async run({ open }) {
      const page = await open(
        { state: { deviceName: 'dev-1', servers: connectedState().servers }, replies: { refresh_service_catalog: { hold: true } } },
        { hash: '/service-center' },
      );
      await page.locator('[data-test="panel-disconnected"]').waitFor();
      await page.getByText('当前未连接节点').waitFor();
      assert.equal((await page.locator('[data-test="catalog-time"]').textContent()).trim(), '等待首次刷新');
      await page.locator('[data-test="refresh"]').click();
      await expectToast(page, 'info', '请先连接节点，再刷新服务列表');
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 0);

      await setState(page, connectedState());
      await page.locator('[data-test="panel-loading"]').waitFor();
      await page.getByText('正在获取服务列表...').waitFor();
      assert.equal((await page.locator('[data-test="refresh"]').textContent()).trim(), '刷新中...');
      assert.ok(await page.locator('[data-test="refresh"]').isDisabled());
      await page.evaluate(() => window.__double.release('refresh_service_catalog', { value: { success: true, services: [] } }));
      await page.locator('[data-test="panel-empty"]').waitFor();
      await page.getByText('当前节点还没有收到 Olvesta 上报的在线服务。').waitFor();

      await setState(page, { publishedServices: catalogue });
      await page.locator('[data-test="groups"]').waitFor();
      // An error wins over a listed catalogue.
      await setState(page, { serviceCatalogError: '服务中心：Tarnwick 返回 HTTP 500，无法刷新服务列表' });
      await page.locator('[data-test="panel-error"]').waitFor();
      assert.equal(
        (await page.locator('[data-test="error-text"]').textContent()).trim(),
        '服务中心：Tarnwick 返回 HTTP 500，无法刷新服务列表',
      );
      await setReply(page, 'refresh_service_catalog', {
        value: { success: false, services: [], error: '服务中心：向 Tarnwick 请求服务列表失败' },
      });
      await page.getByRole('button', { name: '重新刷新' }).click();
      await expectToast(page, 'error', '服务中心：向 Tarnwick 请求服务列表失败');
      assert.equal(await panelOf(page), 'panel-error');
    },
  },
  {
    name: 'service centre: groups, rows and the dialog show peer texts as text',
    async run({ open }) {
      const page = await openCentre(open);
      await page.locator('[data-test="group"]').first().waitFor();
      assert.equal((await page.locator('[data-test="catalog-time"]').textContent()).trim(), '2026/04/01 10:00:05');
      const names = (await page.locator('[data-test="group-name"]').allTextContents()).map((t) => t.trim());
      assert.deepEqual(names, ['书房', hostile]);
      assert.deepEqual(
        (await page.locator('[data-test="group-count"]').allTextContents()).map((t) => t.trim()),
        ['3 个服务', '1 个服务'],
      );
      assert.equal(await page.locator('[data-test="service-row"]').count(), 0);
      await page.locator('[data-test="group-head"]').first().click();
      assert.deepEqual(
        (await page.locator('[data-test="service-name"]').allTextContents()).map((t) => t.trim()),
        ['网页', '文件', 'NAS'],
      );
      assert.deepEqual(
        (await page.locator('[data-test="service-mode"]').allTextContents()).map((t) => t.trim()),
        ['HTTP', 'HTTPS', 'HTTP'],
      );
      // An empty description shows the id.
      assert.equal((await page.locator('[data-test="service-line"]').nth(2).textContent()).trim(), 'nas');
      await page.locator('[data-test="group-head"]').nth(1).click();
      await page.locator('[data-test="service-row"]').nth(3).click();
      await page.locator(dialog).waitFor();
      assert.equal((await page.locator('[data-test="dialog-title"]').textContent()).trim(), `<b>${hostile}</b>`);
      assert.equal((await page.locator('[data-test="tile-publisher"]').textContent()).trim(), hostile);
      assert.equal((await page.locator('[data-test="no-endpoints"]').textContent()).trim(), '暂无可用访问地址');
      assert.match((await page.locator('[data-test="endpoint-heading"]').textContent()).replace(/\s+/g, ''), /访问地址0个/);
      assert.equal(
        (await page.locator('[data-test="proxy-line"]').textContent()).replace(/\s+/g, ' ').trim(),
        'SOCKS5 · TCP 支持 · UDP 不支持',
      );
      assert.equal((await page.locator('[data-test="proxy-address"]').textContent()).trim(), '198.51.100.21:1080');
      assert.equal(await page.locator(`${dialog} b, ${dialog} i:not(.fa-solid), ${dialog} img, [data-test="groups"] img`).count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.getByRole('button', { name: '关闭', exact: true }).click({ position: { x: 5, y: 5 } });
      assert.equal(await page.locator(dialog).count(), 0);
    },
  },
  {
    name: 'service centre: open only absolute web addresses, copy the rest, report a failed open',
    async run({ open }) {
      const page = await openCentre(open, {
        replies: {
          open_external: {
            seq: [
              { value: { success: true } },
              { value: { success: false, error: '外部链接：打开链接失败，请确认系统默认浏览器或关联程序可用' } },
            ],
          },
        },
      });
      await page.locator('[data-test="group-head"]').first().click();
      const row = (name) =>
        page.locator('[data-test="service-row"]').filter({
          has: page.locator('[data-test="service-name"]', { hasText: new RegExp(`^${name}$`) }),
        });
      await row('网页').click();
      assert.equal((await page.locator('[data-test="dialog-description"]').textContent()).trim(), '家里的网页');
      assert.equal((await page.locator('[data-test="tile-time"]').textContent()).trim(), '2026/04/01 10:00:05');
      const action = page.locator('[data-test="endpoint-action"]');
      assert.equal((await action.textContent()).trim(), '打开');
      await action.click();
      await expectToast(page, 'success', '已打开 网页 的访问地址');
      assert.deepEqual((await calls(page, 'open_external'))[0].args, { url: 'http://198.51.100.20:8080/' });
      await action.click();
      await expectToast(page, 'error', '外部链接：打开链接失败，请确认系统默认浏览器或关联程序可用');
      assert.equal((await toastTexts(page)).filter((t) => t.startsWith('已打开')).length, 1);
      await page.locator('[data-test="dialog-close"]').click();

      // HTTP in capitals is not openable; it is copied.
      await row('NAS').click();
      assert.equal((await page.locator('[data-test="dialog-description"]').textContent()).trim(), '未提供服务说明');
      assert.equal((await action.textContent()).trim(), '复制地址');
      await action.click();
      await expectToast(page, 'success', '已复制 NAS 的访问地址');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://198.51.100.20:5000/');
      await page.locator('[data-test="dialog-close"]').click();

      // An https service: the bare address is copied, the absolute one opened.
      await row('文件').click();
      assert.deepEqual((await action.allTextContents()).map((t) => t.trim()), ['复制地址', '打开']);
      await action.first().click();
      await expectToast(page, 'success', '已复制 文件 的访问地址');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '198.51.100.20:443');
      assert.equal((await calls(page, 'open_external')).length, 2);
    },
  },
  {
    name: 'service centre: the dialog closes when its service goes, groups collapse on disconnect',
    async run({ open }) {
      const page = await openCentre(open);
      await page.locator('[data-test="group-head"]').first().click();
      await page.locator('[data-test="service-row"]').first().click();
      assert.equal((await page.locator('[data-test="dialog-title"]').textContent()).trim(), '网页');
      await page.locator(dialog).waitFor();
      await setState(page, { publishedServices: catalogue.filter((s) => s.serviceId !== 'web') });
      await page.locator(dialog).waitFor({ state: 'detached' });
      // A group that leaves and returns starts collapsed.
      assert.equal(await page.locator('[data-test="service-row"]').count(), 2);
      await setState(page, { publishedServices: catalogue.filter((s) => s.serviceId === 'sock') });
      await setState(page, { publishedServices: catalogue });
      await page.locator('[data-test="group"]').nth(1).waitFor();
      assert.equal(await page.locator('[data-test="service-row"]').count(), 0);

      await page.locator('[data-test="group-head"]').first().click();
      await page.locator('[data-test="service-row"]').first().click();
      await page.locator(dialog).waitFor();
      // Marked as the user's own, so the layout's watcher stays out of it and the page is kept.
      await setState(page, { isManualDisconnect: true });
      await setState(page, { ...disconnectedPatch, publishedServices: catalogue });
      await page.locator('[data-test="panel-disconnected"]').waitFor();
      assert.equal(await page.locator(dialog).count(), 0);
      const before = (await calls(page, 'refresh_service_catalog')).length;
      await setReply(page, 'refresh_service_catalog', { hold: true });
      await setState(page, connectedState({ publishedServices: catalogue }));
      await page.locator('[data-test="panel-loading"]').waitFor();
      await pollCalls(page, 'refresh_service_catalog', before + 1);
      await page.evaluate(() => window.__double.release('refresh_service_catalog', { value: { success: true, services: [] } }));
      await page.locator('[data-test="groups"]').waitFor();
      assert.equal(await page.locator('[data-test="service-row"]').count(), 0);
    },
  },
  {
    name: 'service centre: refreshes every 15 s while connected, silently',
    async run({ open }) {
      const T0 = Date.UTC(2026, 3, 1, 2, 0, 0);
      const page = await openCentre(
        open,
        { replies: { refresh_service_catalog: { seq: [{ value: { success: true, services: [] } }, { value: { success: false, services: [], error: '服务中心：读取 Tarnwick 服务列表响应失败' } }] } } },
        { clock: T0 },
      );
      await page.locator('[data-test="groups"]').waitFor();
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 1);
      await page.clock.runFor(14000);
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 1);
      await page.clock.runFor(1500);
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 2);
      await page.clock.runFor(15000);
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 3);
      assert.deepEqual(await toastTexts(page), []);
      await setState(page, { isManualDisconnect: true });
      await setState(page, disconnectedPatch);
      await page.clock.runFor(45000);
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 3);
      await page.locator('[data-test="refresh"]').click();
      await expectToast(page, 'info', '请先连接节点，再刷新服务列表');
      await setState(page, connectedState({ publishedServices: catalogue }));
      await page.clock.runFor(100);
      assert.equal((await calls(page, 'refresh_service_catalog')).length, 4);
      // A manual refresh reports its failure; the automatic ones above said nothing.
      await page.locator('[data-test="refresh"]').click();
      await page.clock.runFor(100);
      await expectToast(page, 'error', '服务中心：读取 Tarnwick 服务列表响应失败');
    },
  },
];

tests.push({
  name: 'service centre: 打开 on an address outside the virtual and the local networks says so and opens nothing; a refused one says why',
  async run({ open }) {
    const page = await openCentre(open, {
      state: connectedState({
        publishedServices: [
          svc({ serviceId: 'far', serviceName: '远端', endpoints: ['http://203.0.113.9:8080/'] }),
          svc({ serviceId: 'lan', serviceName: '局域网', endpoints: ['http://192.168.1.10/'] }),
        ],
        serviceCatalogUpdatedAt: Date.UTC(2026, 3, 1, 2, 0, 5),
      }),
      replies: { open_external: { seq: [{ error: '外部链接：只能打开 http 或 https 链接' }] } },
    });
    await page.locator('[data-test="group-head"]').first().click();
    const row = (name) =>
      page.locator('[data-test="service-row"]').filter({
        has: page.locator('[data-test="service-name"]', { hasText: new RegExp(`^${name}$`) }),
      });
    await row('远端').click();
    await page.locator('[data-test="endpoint-action"]').click();
    await expectToast(page, 'warning', '远端 的访问地址不在虚拟网络或本地网络内，未打开：http://203.0.113.9:8080/');
    assert.equal((await calls(page, 'open_external')).length, 0);
    await page.locator('[data-test="dialog-close"]').click();
    // A local address goes to the client's check, whose refusal is reported.
    await row('局域网').click();
    await page.locator('[data-test="endpoint-action"]').click();
    await expectToast(page, 'error', '外部链接：只能打开 http 或 https 链接');
    assert.equal((await calls(page, 'open_external')).length, 1);
    assert.equal((await toastTexts(page)).filter((t) => t.startsWith('已打开')).length, 0);
  },
});
