import { assert, calls, expectToast, setReply } from './helpers.mjs';

const listed = [
  { server_id: 'n1', server_name: 'Zeta' },
  { server_id: 'n2', server_name: '东京主节点' },
  { server_id: 'n3', server_name: 'Backup West' },
  { server_id: 'n4', server_name: 'Alpha' },
  { server_id: 'n5', server_name: 'Gamma' },
];

async function latencyOf(page, id) {
  return (await page.locator(`[data-test="node-${id}"] [data-test="latency"]`).textContent()).trim();
}

export const tests = [
  {
    name: 'nodes are listed primary first and a card can be selected',
    async run({ open }) {
      const page = await open({ state: { deviceName: 'dev-1', servers: listed } }, { hash: '/node-selector' });
      const names = page.locator('[data-test="node-name"]');
      await names.first().waitFor();
      assert.deepEqual(
        (await names.allTextContents()).map((t) => t.trim()),
        ['东京主节点', 'Backup West', 'Alpha', 'Gamma', 'Zeta'],
      );
      const connect = page.locator('[data-test="connect"]');
      assert.equal((await connect.textContent()).trim(), '请先选择节点');
      assert.ok(await connect.isDisabled());
      await page.locator('[data-test="node-n4"]').click();
      assert.equal((await connect.textContent()).trim(), '立即连接');
      assert.ok(await connect.isEnabled());
      assert.equal((await page.locator('[data-test="status"]').allTextContents()).filter((t) => t.includes('已连接')).length, 0);
    },
  },
  {
    name: 'speed test results set each card latency and the summary toast',
    async run({ open }) {
      const page = await open(
        {
          state: { deviceName: 'dev-1', servers: listed },
          replies: {
            speed_test_servers: {
              seq: [
                {
                  value: {
                    success: true,
                    results: [
                      { serverId: 'n2', ping: 37 },
                      { serverId: 'n3', ping: 998 },
                      { serverId: 'n4', ping: 1200 },
                      { serverId: 'n5', ping: null, error: '测速超时', timeout: true },
                    ],
                    totalServers: 4,
                    successCount: 3,
                    timeoutCount: 1,
                    failCount: 0,
                  },
                },
                { error: 'connection refused' },
              ],
            },
          },
        },
        { hash: '/node-selector' },
      );
      await page.locator('[data-test="node-n1"]').waitFor();
      assert.equal(await latencyOf(page, 'n1'), '-- ms');
      await page.locator('[data-test="speed-test"]').click();
      await expectToast(page, 'info', '测速完成，3/4 个节点可用，1 个节点超时或失败');
      const request = (await calls(page, 'speed_test_servers'))[0].args;
      assert.deepEqual(request, { request: { serverIds: ['n2', 'n3', 'n4', 'n5', 'n1'] } });
      assert.equal(await latencyOf(page, 'n2'), '37 ms');
      assert.equal(await latencyOf(page, 'n3'), '998 ms');
      assert.equal(await latencyOf(page, 'n4'), '999+ ms');
      assert.equal(await latencyOf(page, 'n5'), '999+ ms');
      assert.equal(await latencyOf(page, 'n1'), '999+ ms');
      const colour = (id) => page.locator(`[data-test="node-${id}"] [data-test="latency"]`).getAttribute('class');
      assert.match(await colour('n2'), /text-success/);
      assert.match(await colour('n3'), /text-error/);

      await page.locator('[data-test="speed-test"]').click();
      await expectToast(page, 'error', '测速失败：连接被目标服务拒绝，请确认服务正在运行');
      for (const n of listed) assert.equal(await latencyOf(page, n.server_id), '-- ms');
    },
  },
  {
    name: 'an empty list offers nothing to test or connect',
    async run({ open }) {
      const page = await open({ state: { deviceName: 'dev-1' } }, { hash: '/node-selector' });
      await page.getByText('暂无可用节点').waitFor();
      await page.locator('[data-test="speed-test"]').click();
      assert.equal((await calls(page, 'speed_test_servers')).length, 0);
      assert.equal((await page.locator('[data-test="connect"]').textContent()).trim(), '请先选择节点');
    },
  },
  {
    name: 'a failed list refresh shows its toast',
    async run({ open }) {
      const page = await open(
        { state: { servers: listed }, replies: { config_get_all_configs: { error: 'operation timed out' } } },
        { hash: '/node-selector' },
      );
      await expectToast(page, 'error', '节点信息更新失败：请求超时，请检查网络连接后重试');
      await setReply(page, 'config_get_all_configs', null);
    },
  },
];
