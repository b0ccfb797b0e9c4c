import {
  assert,
  calls,
  connectedState,
  emit,
  expectToast,
  notifications,
  servers,
  sleep,
  waitForCall,
  waitForHash,
} from './helpers.mjs';

const okReply = (id, name, stopped, extra = {}) => ({
  value: { success: true, previousConnectionStopped: stopped, serverId: id, serverName: name, ip: '198.51.100.9' },
  state: connectedState({ connectedServerId: id, connectedServerName: name, connectedIp: '198.51.100.9', ...extra }),
});

function indexOfCall(list, cmd, pred = () => true) {
  return list.findIndex((c) => c.cmd === cmd && pred(c.args));
}

export const tests = [
  {
    name: 'connecting without a connection does not mark a manual disconnect',
    async run({ open }) {
      const page = await open(
        { state: { deviceName: 'dev-1', servers }, replies: { connect_to_server: okReply('n1', 'Alpha', false) } },
        { hash: '/node-selector' },
      );
      await page.locator('[data-test="node-n1"]').click();
      await page.locator('[data-test="connect"]').click();
      await expectToast(page, 'success', '连接成功');
      await waitForHash(page, '/connected');
      await page.getByText('已连接至：Alpha').waitFor();
      const connect = await calls(page, 'connect_to_server');
      assert.deepEqual(connect[0].args, { request: { deviceName: 'dev-1', serverId: 'n1', serverName: 'Alpha' } });
      assert.equal((await calls(page, 'set_manual_disconnect')).length, 0);
      assert.deepEqual(await notifications(page), [
        { title: '连接成功', body: '已成功连接到 Alpha\n内网 IP: 198.51.100.9' },
      ]);
    },
  },
  {
    name: 'switching marks the manual disconnect around the connect, in order',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState(),
          settings: { connectionSuccessNotificationEnabled: false },
          replies: { connect_to_server: { ...okReply('n2', 'Beta', true), delay: 200 } },
        },
        { hash: '/node-selector' },
      );
      const alpha = page.locator('[data-test="node-n1"]');
      await alpha.getByText('已连接').waitFor();
      await alpha.click();
      await page.locator('[data-test="connect"]').click();
      await expectToast(page, 'info', '已连接到该节点，无需重新连接');
      assert.equal((await calls(page, 'connect_to_server')).length, 0);

      await page.locator('[data-test="node-n2"]').click();
      await page.locator('[data-test="connect"]').click();
      await page.getByText('正在切换节点...').waitFor();
      await expectToast(page, 'success', '节点切换成功');
      await waitForHash(page, '/connected');
      await waitForCall(page, 'set_manual_disconnect', 2, 3000);
      const all = await calls(page);
      const on = indexOfCall(all, 'set_manual_disconnect', (a) => a.isManualDisconnect === true);
      const conn = indexOfCall(all, 'connect_to_server');
      const off = indexOfCall(all, 'set_manual_disconnect', (a) => a.isManualDisconnect === false);
      assert.ok(on >= 0 && on < conn && conn < off, `order ${all.map((c) => c.cmd).join(',')}`);
      assert.ok(all[off].at - all[conn].at >= 1150, 'flag cleared about 1 s after the reply');
      assert.deepEqual(all[conn].args.request, { deviceName: 'dev-1', serverId: 'n2', serverName: 'Beta' });
      assert.equal((await notifications(page)).length, 0);
    },
  },
  {
    name: 'a failed switch says the old connection is gone and still clears the mark',
    async run({ open }) {
      const page = await open(
        {
          state: connectedState(),
          replies: {
            connect_to_server: {
              value: { success: false, previousConnectionStopped: true, error: '内核连接服务器超时' },
            },
          },
        },
        { hash: '/node-selector' },
      );
      await page.locator('[data-test="node-n2"]').click();
      await page.locator('[data-test="connect"]').click();
      await expectToast(page, 'error', '连接失败，原有连接已断开：内核连接服务器超时');
      const marks = await waitForCall(page, 'set_manual_disconnect', 2, 3000);
      assert.deepEqual(marks.map((c) => c.args.isManualDisconnect), [true, false]);
      assert.equal(await page.evaluate(() => location.hash), '#/node-selector');
    },
  },
  {
    name: 'start-up auto-connect reaches the stored node once, even with a silent-start check',
    async run({ open }) {
      const page = await open(
        {
          state: { deviceName: 'dev-1', servers },
          settings: { autoConnectEnabled: true, lastConnectedServerName: ' Beta ', lastConnectedServerId: 'old-id' },
          replies: { connect_to_server: { hold: true } },
        },
        { hash: '/node-selector' },
      );
      await page.locator('[data-test="node-n2"] .fa-check').waitFor();
      assert.deepEqual((await calls(page, 'set_has_tried_auto_connect_on_startup'))[0].args, { hasTried: true });
      await sleep(200); // let the page subscribe
      // The check arrives during the delay: its own delayed attempt must not start a second connect.
      await emit(page, 'check-auto-connect-on-silent-start');
      const first = await waitForCall(page, 'connect_to_server', 1, 3000);
      assert.deepEqual(first[0].args.request, { deviceName: 'dev-1', serverId: 'n2', serverName: 'Beta' });
      await sleep(1500);
      // And once more while the connect is running.
      await emit(page, 'check-auto-connect-on-silent-start');
      await sleep(1500);
      assert.equal((await calls(page, 'connect_to_server')).length, 1);
      await page.evaluate((plan) => window.__double.release('connect_to_server', plan), okReply('n2', 'Beta', false));
      await waitForHash(page, '/connected');
    },
  },
  {
    name: 'picking another card during the auto-connect delay cancels it',
    async run({ open }) {
      const page = await open(
        {
          state: { deviceName: 'dev-1', servers },
          settings: { autoConnectEnabled: true, lastConnectedServerName: 'Beta', silentStartEnabled: false },
        },
        { hash: '/node-selector' },
      );
      await page.locator('[data-test="node-n2"] .fa-check').waitFor();
      await page.locator('[data-test="node-n1"]').click();
      await sleep(1500);
      assert.equal((await calls(page, 'connect_to_server')).length, 0);
    },
  },
];
