import {
  assert,
  calls,
  connectedState,
  disconnectedPatch,
  expectToast,
  notifications,
  setState,
  toastTexts,
  pollCalls,
  waitForHash,
} from './helpers.mjs';

const connectedPatch = {
  isConnected: true,
  connectedServerId: 'n1',
  connectedServerName: 'Alpha',
  connectedIp: '198.51.100.7',
  wexoConnectedStatus: 'connected',
};

const T0 = new Date('2026-04-01T10:00:00+08:00').getTime();
const overlay = '[data-test="reconnect-overlay"]';

async function openConnected(open, extra = {}) {
  const page = await open(
    { state: connectedState({ connectedTime: T0 - 60000 }), ...extra },
    { hash: '/connected', clock: T0 },
  );
  await page.locator('[data-test="server-heading"]').waitFor();
  return page;
}

async function drop(page) {
  await setState(page, { wexoConnectedStatus: 'connecting' });
  await page.locator(overlay).waitFor();
}

const lostNote = { title: '连接已断开', body: '与 Alpha 的连接意外断开，正在尝试重连...' };

export const tests = [
  {
    name: 'a drop that recovers by itself notifies twice and reconnects nothing',
    async run({ open }) {
      const page = await openConnected(open);
      await drop(page);
      await page.clock.runFor(5200);
      assert.equal((await page.locator('[data-test="remaining"]').textContent()).trim(), '剩余时间：25 秒');
      await setState(page, { wexoConnectedStatus: 'connected' });
      await page.locator(overlay).waitFor({ state: 'detached' });
      await page.clock.runFor(30000);
      assert.deepEqual(await notifications(page), [lostNote, { title: '已重新连接', body: '已重新连接到 Alpha' }]);
      assert.equal((await calls(page, 'connect_to_server')).length, 0);
      assert.equal((await calls(page, 'stop_wexo')).length, 0);
      assert.deepEqual(await toastTexts(page), ['已重新连接']);
    },
  },
  {
    name: 'one reconnect by name when 10 s are left, and its success ends the countdown',
    async run({ open }) {
      const page = await openConnected(open, {
        replies: {
          connect_to_server: {
            value: { success: true, previousConnectionStopped: true, serverId: 'n1', serverName: 'Alpha' },
            state: { wexoConnectedStatus: 'connected' },
          },
        },
      });
      await drop(page);
      // The page clock also runs on by itself (a loaded machine adds a second or so): margins.
      await page.clock.runFor(18500);
      assert.equal((await calls(page, 'connect_to_server')).length, 0);
      await page.clock.runFor(2000);
      await expectToast(page, 'success', '已重新连接');
      const connects = await calls(page, 'connect_to_server');
      assert.equal(connects.length, 1);
      assert.deepEqual(connects[0].args, { request: { serverName: 'Alpha', deviceName: 'dev-1', useHeldConfig: true } });
      await page.locator(overlay).waitFor({ state: 'detached' });
      await page.clock.runFor(15000);
      assert.equal((await calls(page, 'connect_to_server')).length, 1);
      assert.equal((await calls(page, 'stop_wexo')).length, 0);
      assert.deepEqual((await notifications(page)).at(-1), { title: '已重新连接', body: '已重新连接到 Alpha' });
    },
  },
  {
    name: 'expiry after a failed reconnect stops the engine and returns to node selection',
    async run({ open }) {
      const page = await openConnected(open, {
        settings: { connectionLostNotificationEnabled: false },
        replies: {
          connect_to_server: {
            value: { success: false, error: '连接节点：无法按节点名称查找在线节点 Alpha' },
          },
          stop_wexo: { value: { success: true }, state: disconnectedPatch },
        },
      });
      await drop(page);
      await page.clock.runFor(21000);
      assert.equal((await calls(page, 'connect_to_server')).length, 1);
      assert.deepEqual(await toastTexts(page), []);
      assert.equal((await calls(page, 'stop_wexo')).length, 0);
      await page.clock.runFor(10000);
      await expectToast(page, 'error', '重连超时，已自动断开');
      await waitForHash(page, '/node-selector');
      assert.equal((await calls(page, 'stop_wexo')).length, 1);
      // The stop's own "disconnected" is taken as its echo.
      await page.clock.runFor(500);
      assert.ok(!(await toastTexts(page)).includes('连接已断开'));
      assert.deepEqual(await notifications(page), []);
    },
  },
  {
    name: 'a reconnect still pending at expiry disconnects at 0 s, and an engine it brings up later is stopped',
    async run({ open }) {
      const page = await openConnected(open, {
        replies: {
          connect_to_server: { hold: true },
          stop_wexo: { value: { success: true }, state: disconnectedPatch },
        },
      });
      await drop(page);
      await page.clock.runFor(21000);
      assert.equal(await page.evaluate(() => window.__double.heldCount('connect_to_server')), 1);
      // The reconnect replaces the engine: the record reads disconnected meanwhile, and the
      // overlay stays up all the same.
      await setState(page, disconnectedPatch);
      await page.clock.runFor(1000);
      assert.equal(await page.locator(overlay).count(), 1);
      assert.equal(await page.evaluate(() => location.hash), '#/connected');
      assert.deepEqual(await toastTexts(page), []);
      // The page clock also runs on by itself, so the margins before 0 s are wide.
      await page.clock.runFor(5000);
      assert.equal((await calls(page, 'stop_wexo')).length, 0);
      // 0 s is the end the countdown promised.
      await page.clock.runFor(4200);
      await expectToast(page, 'error', '重连超时，已自动断开');
      await waitForHash(page, '/node-selector');
      assert.equal((await calls(page, 'stop_wexo')).length, 1);
      assert.equal(await page.locator(overlay).count(), 0);
      assert.deepEqual((await notifications(page)).at(-1), { title: '连接已断开', body: '重连失败，请检查网络或节点状态。' });
      await page.evaluate((patch) =>
        window.__double.release('connect_to_server', {
          value: { success: true, serverName: 'Alpha' },
          state: patch,
        }),
      connectedPatch);
      await pollCalls(page, 'stop_wexo', 2);
      await page.clock.runFor(1000);
      assert.equal((await toastTexts(page)).filter((t) => t === '重连超时，已自动断开').length, 1);
      assert.ok(!(await toastTexts(page)).includes('连接已断开'));
      assert.ok(!(await toastTexts(page)).includes('已重新连接'));
      // The watcher is quiet again: a later loss the user did not ask for is reported.
      await setState(page, { ...connectedPatch });
      await setState(page, disconnectedPatch);
      await expectToast(page, 'error', '连接已断开');
    },
  },
  {
    name: 'after an expiry that found the record already disconnected, the next loss is reported',
    async run({ open }) {
      const page = await openConnected(open, {
        replies: {
          connect_to_server: { value: { success: false, error: '内核连接服务器超时' }, state: disconnectedPatch },
          stop_wexo: { value: { success: false, error: '没有正在运行的内核' } },
        },
      });
      await drop(page);
      await page.clock.runFor(21000);
      assert.equal((await calls(page, 'connect_to_server')).length, 1);
      // The failed reconnect left no engine: the overlay still covers the rest of the countdown.
      assert.equal(await page.locator(overlay).count(), 1);
      await page.clock.runFor(10000);
      await expectToast(page, 'error', '重连超时，已自动断开');
      await waitForHash(page, '/node-selector');
      await setState(page, { ...connectedPatch });
      await setState(page, disconnectedPatch);
      await expectToast(page, 'error', '连接已断开');
    },
  },
  {
    name: 'a drop without a node name reconnects to the saved node and says 未知节点 only in texts',
    async run({ open }) {
      const page = await openConnected(open, {
        state: connectedState({ connectedTime: T0 - 60000, connectedServerName: null }),
        settings: { lastConnectedServerName: 'Beta' },
        replies: {
          connect_to_server: {
            value: { success: true, serverName: 'Beta' },
            state: { wexoConnectedStatus: 'connected', connectedServerName: 'Beta' },
          },
        },
      });
      await drop(page);
      await page.clock.runFor(20500);
      const connects = await pollCalls(page, 'connect_to_server');
      assert.deepEqual(connects[0].args, { request: { serverName: 'Beta', deviceName: 'dev-1', useHeldConfig: true } });
      await expectToast(page, 'success', '已重新连接');
      assert.deepEqual((await notifications(page))[0], {
        title: '连接已断开',
        body: '与 未知节点 的连接意外断开，正在尝试重连...',
      });
    },
  },
  {
    name: 'without any node name no reconnect is made and the countdown runs out',
    async run({ open }) {
      const page = await openConnected(open, {
        state: connectedState({ connectedTime: T0 - 60000, connectedServerName: '' }),
        replies: { stop_wexo: { value: { success: true }, state: disconnectedPatch } },
      });
      await drop(page);
      await page.clock.runFor(31000);
      await expectToast(page, 'error', '重连超时，已自动断开');
      assert.equal((await calls(page, 'connect_to_server')).length, 0);
      const asked = (await calls(page, 'store_get')).filter((c) => c.args.key === 'lastConnectedServerName');
      assert.equal(asked.length, 1);
    },
  },
  {
    name: 'a manual disconnect is left alone',
    async run({ open }) {
      const page = await openConnected(open);
      await setState(page, { isManualDisconnect: true });
      await setState(page, { wexoConnectedStatus: 'connecting' });
      await page.clock.runFor(1000);
      assert.equal(await page.locator(overlay).count(), 0);
      await setState(page, disconnectedPatch);
      await page.clock.runFor(1000);
      assert.deepEqual(await notifications(page), []);
      assert.deepEqual(await toastTexts(page), []);
    },
  },
  {
    name: 'a connection gone without a drop goes back to node selection',
    async run({ open }) {
      const page = await openConnected(open);
      // The native side clears the node name in the same record that reports the loss.
      await setState(page, disconnectedPatch);
      await expectToast(page, 'error', '连接已断开');
      await waitForHash(page, '/node-selector');
      assert.deepEqual(await notifications(page), [
        { title: '连接已断开', body: '与 未知节点 的连接已断开，请检查网络或节点状态。' },
      ]);
    },
  },
  {
    name: 'a session the native side ended for a reason says why',
    async run({ open }) {
      const why = '节点密钥已变化，已拒绝连接：请确认节点可信后重新连接';
      const page = await openConnected(open, {
        replies: { get_wexo_info: { value: { success: false, status: 'disconnected', error: why } } },
      });
      await drop(page);
      await setState(page, disconnectedPatch);
      await expectToast(page, 'error', `连接已断开：${why}`);
      await waitForHash(page, '/node-selector');
      assert.deepEqual((await notifications(page)).at(-1), {
        title: '连接已断开',
        body: `与 Alpha 的连接已断开：${why}`,
      });
    },
  },
];

tests.push({
  name: 'the overlay button forces the disconnect at once',
  async run({ open }) {
    const page = await openConnected(open, {
      replies: { stop_wexo: { value: { success: true }, state: disconnectedPatch } },
    });
    await drop(page);
    await page.clock.runFor(3000);
    await page.getByRole('button', { name: '强制断开' }).click();
    await page.locator(overlay).waitFor({ state: 'detached' });
    await expectToast(page, 'error', '重连超时，已自动断开');
    await waitForHash(page, '/node-selector');
    assert.equal((await calls(page, 'stop_wexo')).length, 1);
    assert.equal((await calls(page, 'connect_to_server')).length, 0);
    await page.clock.runFor(30000);
    assert.equal((await calls(page, 'stop_wexo')).length, 1);
    assert.ok(!(await toastTexts(page)).includes('连接已断开'));
  },
});

tests.push({
  name: 'after the timeout the node card waits for the node, tries it with growing waits, and heals without a click',
  async run({ open }) {
    const page = await openConnected(open, {
      settings: { connectionLostNotificationEnabled: false },
      replies: {
        connect_to_server: { value: { success: false, error: '内核连接服务器超时' }, state: disconnectedPatch },
        stop_wexo: { value: { success: true }, state: disconnectedPatch },
      },
    });
    await drop(page);
    await page.clock.runFor(31000);
    await expectToast(page, 'error', '重连超时，已自动断开');
    await waitForHash(page, '/node-selector');
    const card = page.locator('[data-test="node-n1"]');
    await card.locator('[data-test="recovery-note"]').getByText('节点恢复后将自动重连').waitFor();
    await card.locator('[data-test="recovery-cancel"]').getByText('取消').waitFor();
    // The lost node stays the chosen one.
    assert.equal(await page.locator('[data-test="connect"]').textContent().then((t) => t.trim()), '立即连接');
    const before = (await calls(page, 'connect_to_server')).length;
    // First try after about 2 s, the next after about 4 s more: the failures stay quiet.
    await page.clock.runFor(2600);
    await pollCalls(page, 'connect_to_server', before + 1);
    await page.clock.runFor(5000);
    const tries = await pollCalls(page, 'connect_to_server', before + 2);
    for (const c of tries.slice(before)) {
      assert.deepEqual(c.args, { request: { serverName: 'Alpha', deviceName: 'dev-1', useHeldConfig: true } });
    }
    assert.ok(!(await toastTexts(page)).includes('连接已断开'));
    assert.equal(await page.evaluate(() => location.hash), '#/node-selector');
    // The node is back: the next try connects and the page follows.
    await page.evaluate((patch) =>
      window.__double.setReply('connect_to_server', {
        value: { success: true, serverId: 'n1', serverName: 'Alpha' },
        state: patch,
      }),
    connectedPatch);
    // Even after many failed tries the next one is at most 10 s away.
    await page.clock.runFor(10500);
    await expectToast(page, 'success', '已重新连接');
    await waitForHash(page, '/connected');
    const healed = (await calls(page, 'connect_to_server')).length;
    await page.clock.runFor(120000);
    assert.equal((await calls(page, 'connect_to_server')).length, healed);
  },
});

tests.push({
  name: '取消 on the node card ends the background tries',
  async run({ open }) {
    const page = await openConnected(open, {
      settings: { connectionLostNotificationEnabled: false },
      replies: {
        connect_to_server: { value: { success: false, error: '内核连接服务器超时' }, state: disconnectedPatch },
        stop_wexo: { value: { success: true }, state: disconnectedPatch },
      },
    });
    await drop(page);
    await page.clock.runFor(31000);
    await waitForHash(page, '/node-selector');
    const cancel = page.locator('[data-test="node-n1"] [data-test="recovery-cancel"]');
    await cancel.click();
    await cancel.waitFor({ state: 'detached' });
    const before = (await calls(page, 'connect_to_server')).length;
    await page.clock.runFor(180000);
    assert.equal((await calls(page, 'connect_to_server')).length, before);
    await page.locator('[data-test="node-n1"]').getByText('未连接').waitFor();
  },
});
