// The page against the real client, through the browser transport. Started by run-native.sh
// inside its network namespace, with the client's page address (token included) in ZUL_PAGE_URL.
// One walk through the main road: bind under a name, the node list, connect, the connection
// details with the own address and the other member, a nudge and a private message to the second
// client (whose page, peer.mjs, shows them and nudges back), the published services, the local
// proxy started and stopped through the published outlet, settings, disconnect. Bounded: every wait has a limit
// and the whole walk gives up after RUN_LIMIT_MS.

import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { assert, expectToast, toastTexts, waitForHash } from '../browser/helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(resolve(here, '../..'), 'test-artifacts');
const RUN_LIMIT_MS = 120000;
const url = process.env.ZUL_PAGE_URL;
const nodeName = process.env.ZUL_NODE_NAME;
const nodeId = process.env.ZUL_NODE_ID;
const peerName = process.env.ZUL_PEER_NAME;
// The second full client, which runs its own page.
const clientPeerName = process.env.ZUL_CLIENT_PEER_NAME;
// The SOCKS5 outlet (microsocks on the other member's address), the client's system-proxy store
// and the user's values run-native.sh put there.
const outletAddress = process.env.ZUL_OUTLET_ADDRESS;
const proxyStore = process.env.ZUL_PROXY_STORE;
const proxyPrior = process.env.ZUL_PROXY_PRIOR;
const deviceName = '页面设备';

const runTimer = setTimeout(() => {
  console.error(`native page suite: over ${RUN_LIMIT_MS / 1000}s, giving up`);
  process.exit(1);
}, RUN_LIMIT_MS);
runTimer.unref();

const steps = [];
let failureNotes = () => [];
async function step(name, body) {
  const started = Date.now();
  await body();
  steps.push(name);
  console.log(`ok   ${name} (${Date.now() - started} ms)`);
}

// The package the client downloaded, found under its cache folder.
function findPackage(root) {
  for (const entry of readdirSync(root, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith('.run')) return join(entry.parentPath ?? entry.path, entry.name);
  }
  return null;
}

async function updateSteps(page) {
  const button = (t) => page.locator(`[data-test="update-${t}"]`);
  await step('the side menu offers the newer version the check found', async () => {
    await button('button').waitFor({ timeout: 15000 });
    await button('button').click();
    assert.equal((await page.locator('[data-test="update-latest"]').textContent()).trim(), '最新版本：0.5.0');
  });

  let pkg;
  let original;
  await step('the signed package downloads with progress', async () => {
    await button('download').click();
    await page.locator('[data-test="update-downloading"]').waitFor();
    // The host sends half the package, then the rest 1.5 s later.
    await page.waitForFunction(
      () => {
        const t = document.querySelector('[data-test="update-percent"]')?.textContent.trim();
        return t && t !== '0%' && t !== '100%';
      },
      null,
      { timeout: 10000 },
    );
    await expectToast(page, 'success', '更新下载完成');
    await button('install').waitFor();
    pkg = findPackage(process.env.ZUL_UPDATE_ROOT);
    assert.ok(pkg, 'no downloaded package');
    original = readFileSync(pkg);
  });

  await step('a package altered after the download is refused, and install is offered again', async () => {
    writeFileSync(pkg, Buffer.concat([original, Buffer.from('\necho altered\n')]));
    await button('install').click();
    const toast = page.locator('.Vue-Toastification__toast--error .Vue-Toastification__toast-body', { hasText: '安装更新失败：' });
    await toast.first().waitFor({ timeout: 10000 });
    assert.match((await toast.first().textContent()).trim(), /^安装更新失败：更新安装：/);
    await button('install').waitFor();
    await page.screenshot({ path: join(artifacts, 'native-update-refused.png') });
  });

  await step('the verified package installs and the client ends, which the page states', async () => {
    writeFileSync(pkg, original);
    await button('install').click();
    await page.locator('[data-test="update-installing"]').waitFor({ timeout: 10000 });
    const started = Date.now();
    await page.locator('[data-test="client-gone"]').waitFor({ timeout: 15000 });
    assert.equal((await page.locator('[data-test="client-gone-text"]').textContent()).trim(), '安装程序已启动，客户端已关闭');
    console.log(`     stated ${Date.now() - started} ms after the installation started`);
    await page.screenshot({ path: join(artifacts, 'native-client-gone-after-install-dark.png') });
  });
}

async function main() {
  assert.ok(url && nodeName && nodeId && peerName, 'ZUL_PAGE_URL, ZUL_NODE_NAME, ZUL_NODE_ID, ZUL_PEER_NAME');
  if (process.env.ZUL_PAGE_PHASE !== 'restart') {
    assert.ok(outletAddress && proxyStore && proxyPrior && clientPeerName,
      'ZUL_OUTLET_ADDRESS, ZUL_PROXY_STORE, ZUL_PROXY_PRIOR, ZUL_CLIENT_PEER_NAME');
  }
  mkdirSync(artifacts, { recursive: true });
  // playwright-core gives the browser a fresh, temporary user data dir of its own.
  const profile = process.env.ZUL_PROFILE;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile },
  });
  const pageErrors = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1000, height: 600 }, locale: 'zh-CN' });
    const page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(err));
    // The bridge traffic, shown when a step fails.
    const frames = [];
    page.on('websocket', (ws) => {
      const keep = (dir) => (f) => frames.push(`${dir} ${String(f.payload).slice(0, 300)}`);
      ws.on('framesent', keep('>'));
      ws.on('framereceived', keep('<'));
    });
    failureNotes = () => frames.slice(-40);

    if (process.env.ZUL_PAGE_PHASE === 'restart') {
      await step('after a restart the settings page shows what was saved', async () => {
        await page.goto(url);
        await waitForHash(page, '/node-selector', 15000);
        await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark', null, {
          timeout: 10000,
        });
        await page.locator('[data-test="menu-settings"]').click();
        await waitForHash(page, '/settings', 10000);
        await page.waitForFunction(
          () =>
            document.querySelector('[data-test="theme-dark"]')?.getAttribute('aria-pressed') === 'true' &&
            document.querySelector('[data-test="toggle-connectionLostNotificationEnabled"]')?.checked === false &&
            document.querySelector('[data-test="toggle-connectionSuccessNotificationEnabled"]')?.checked === false,
          null,
          { timeout: 10000 },
        );
        assert.equal(await page.locator('[data-test="row-trayNotificationEnabled"]').count(), 0);
        await page.screenshot({ path: join(artifacts, 'native-settings-dark.png') });
      });
      if (process.env.ZUL_UPDATE_ROOT) await updateSteps(page);
      if (pageErrors.length) throw new Error(`uncaught in page: ${pageErrors.map(String).join('; ')}`);
      await context.close();
      return;
    }

    await step('a new device is sent to the device-name page', async () => {
      await page.goto(url);
      await expectToast(page, 'warning', '当前设备未绑定，请先完成绑定');
      await waitForHash(page, '/register', 10000);
    });

    await step('it binds under the typed name', async () => {
      await page.getByPlaceholder('设备名').fill(`  ${deviceName} `);
      await page.getByRole('button', { name: '开始使用' }).click();
      await expectToast(page, 'success', '绑定设备成功');
      await page.getByText(`欢迎你，${deviceName}`).waitFor({ timeout: 10000 });
    });

    await step('the node list comes from the configuration server', async () => {
      await waitForHash(page, '/node-selector', 10000);
      const names = page.locator('[data-test="node-name"]');
      await names.first().waitFor({ timeout: 10000 });
      assert.deepEqual((await names.allTextContents()).map((t) => t.trim()), [nodeName]);
    });

    let ownIp;
    await step('connecting leads to the connection details', async () => {
      await page.locator(`[data-test="node-${nodeId}"]`).click();
      await page.locator('[data-test="connect"]').click();
      await expectToast(page, 'success', '连接成功');
      await waitForHash(page, '/connected', 10000);
      await page.getByText(`已连接至：${nodeName}`).waitFor({ timeout: 10000 });
      const own = page.locator('[data-test="own-ip"]');
      await page.waitForFunction(
        () => /^172\.23\.0\.\d+$/.test(document.querySelector('[data-test="own-ip"]')?.textContent.trim() ?? ''),
        null,
        { timeout: 10000 },
      );
      ownIp = (await own.textContent()).trim();
      // Counted from the connect the client made just now, not from some other time.
      assert.match((await page.locator('[data-test="duration"]').textContent()).trim(), /^00:00:\d\d$/);
    });

    await step('the other member is listed with its own address', async () => {
      const row = page.locator('[data-test="peer-row"]').filter({
        has: page.locator('[data-test="peer-name"]', { hasText: peerName }),
      });
      await row.first().waitFor({ timeout: 20000 });
      const names = (await page.locator('[data-test="peer-name"]').allTextContents()).map((t) => t.trim());
      assert.ok(!names.includes(deviceName), `own device listed among peers: ${names}`);
      const text = await row.first().textContent();
      const peerIp = text.match(/172\.23\.0\.\d+/)?.[0];
      assert.ok(peerIp, `no address in the member's row: ${text}`);
      assert.notEqual(peerIp, ownIp);
      assert.match(text, /0\.4\.7-beta/);
      // The toasts of the walk so far would cover the table in the picture.
      await page.evaluate(() => {
        for (const close of document.querySelectorAll('.Vue-Toastification__close-button')) close.click();
      });
      await page.waitForFunction(() => document.querySelectorAll('.Vue-Toastification__toast').length === 0, null, {
        timeout: 5000,
      });
      await page.screenshot({ path: join(artifacts, 'native-connected.png'), fullPage: true });
    });

    await step('a nudge and a private message reach the second client, and its nudge arrives here', async () => {
      const row = page.locator('[data-test="peer-row"]').filter({
        has: page.locator('[data-test="peer-name"]', { hasText: clientPeerName }),
      });
      await row.first().waitFor({ timeout: 40000 });
      await row.first().locator('[data-test="tap"]').click();
      await expectToast(page, 'success', `你拍了拍 ${clientPeerName}`);
      await row.first().locator('[data-test="pm"]').click();
      await page.locator('[data-test="pm-input"]').fill('你好，来自页面');
      await page.locator('[data-test="pm-input"]').press('Enter');
      await expectToast(page, 'success', '私信发送成功');
      // No notification server here either: the nudge back is a notice that stays.
      const notice = page.locator('[data-test="page-notice"]').filter({
        has: page.locator('[data-test="page-notice-body"]', { hasText: `${clientPeerName} 拍了拍你` }),
      });
      await notice.first().waitFor({ timeout: 40000 });
      assert.equal((await notice.first().locator('[data-test="page-notice-title"]').textContent()).trim(), '拍一拍通知');
      await page.screenshot({ path: join(artifacts, 'native-peer-nudge.png') });
      await notice.first().locator('[data-test="page-notice-close"]').click();
      await notice.first().waitFor({ state: 'detached', timeout: 5000 });
    });

    await step('the service centre lists what the node publishes, by publisher', async () => {
      await page.locator('[data-test="menu-service-center"]').click();
      await waitForHash(page, '/service-center', 10000);
      const names = page.locator('[data-test="group-name"]');
      await names.nth(1).waitFor({ timeout: 15000 });
      assert.deepEqual((await names.allTextContents()).map((t) => t.trim()), ['打印机', 'Olvesta']);
      await page.locator('[data-test="group-head"]').nth(0).click();
      await page.locator('[data-test="group-head"]').nth(1).click();
      assert.deepEqual(
        (await page.locator('[data-test="service-name"]').allTextContents()).map((t) => t.trim()),
        ['状态页', '<b>出口</b>'],
      );
      await page.locator('[data-test="service-row"]').nth(1).click();
      await page.locator('[data-test="proxy-address"]').waitFor();
      assert.equal((await page.locator('[data-test="proxy-address"]').textContent()).trim(), outletAddress);
      assert.equal(await page.locator('[data-test="service-dialog"] b').count(), 0);
      await page.locator('[data-test="dialog-close"]').click();
      await page.locator('[data-test="service-row"]').nth(0).click();
      assert.equal((await page.locator('[data-test="endpoint-action"]').textContent()).trim(), '打开');
      await page.locator('[data-test="dialog-close"]').click();
      await page.screenshot({ path: join(artifacts, 'native-service-center.png') });
    });

    const readStore = () => JSON.parse(readFileSync(proxyStore, 'utf8'));
    const statusIs = (want) =>
      page.waitForFunction((w) => document.querySelector('[data-test="status"]')?.textContent.trim() === w, want, {
        timeout: 10000,
      });
    await step('the proxy page offers the published outlet, and saves it as chosen', async () => {
      assert.deepEqual(readStore(), JSON.parse(proxyPrior));
      await page.locator('[data-test="menu-proxy"]').click();
      await waitForHash(page, '/proxy', 10000);
      await statusIs('代理未启动');
      const outlet = page.locator('[data-test="outlet"]');
      await outlet.first().waitFor({ timeout: 15000 });
      assert.equal(await outlet.count(), 1);
      assert.equal((await page.locator('[data-test="outlet-address"]').textContent()).trim(), outletAddress);
      assert.equal((await page.locator('[data-test="outlet-protocol"]').textContent()).trim(), 'SOCKS5');
      await outlet.first().click();
      assert.equal(await outlet.first().getAttribute('aria-pressed'), 'true');
      const presets = page.locator('[data-test="preset-name"]');
      if (!(await presets.allTextContents()).some((t) => t.trim() === 'Steam 非下载')) {
        await page.locator('[data-test="preset-select"]').selectOption('steam-non-download');
      }
      assert.ok((await presets.allTextContents()).map((t) => t.trim()).includes('Steam 非下载'));
      await page.locator('[data-test="save"]').click();
      await expectToast(page, 'success', '代理配置已保存');
    });

    await step('the proxy starts through the outlet and points the system proxy at its PAC address', async () => {
      const toggle = page.locator('[data-test="toggle"]');
      assert.equal((await toggle.textContent()).trim(), '启动代理');
      await toggle.click();
      await expectToast(page, 'success', '代理已启动');
      await statusIs('代理运行中，Olvesta');
      assert.equal((await toggle.textContent()).trim(), '停止代理');
      assert.equal(await page.locator('[data-test="error-box"]').count(), 0);
      assert.match(String(readStore().autoConfigUrl), /^http:\/\/127\.0\.0\.1:\d+\/zul-proxy\.pac\?source=zul$/);
      await page.screenshot({ path: join(artifacts, 'native-proxy-running.png') });
    });

    await step('the proxy stops and the system-proxy store holds the prior values again', async () => {
      const toggle = page.locator('[data-test="toggle"]');
      await toggle.click();
      await expectToast(page, 'success', '代理已停止');
      await statusIs('代理未启动');
      assert.equal((await toggle.textContent()).trim(), '启动代理');
      assert.deepEqual(readStore(), JSON.parse(proxyPrior));
    });

    await step('settings changes are written to the settings file', async () => {
      await page.locator('[data-test="menu-settings"]').click();
      await waitForHash(page, '/settings', 10000);
      await page.locator('[data-test="theme-dark"]').click();
      // The close button, the tray and a silent start are the window's: not offered here.
      assert.equal(await page.locator('[data-test="close-exit"]').count(), 0);
      await page.locator('[data-test="toggle-connectionLostNotificationEnabled"]').click();
      await page.locator('[data-test="toggle-connectionSuccessNotificationEnabled"]').click();
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
      assert.deepEqual(await toastTexts(page).then((t) => t.filter((x) => x.includes('设置'))), []);
      await page.locator('[data-test="menu-connected"]').click();
      await waitForHash(page, '/connected', 10000);
    });

    await step('disconnect returns to node selection', async () => {
      await page.locator('[data-test="disconnect"]').click();
      await expectToast(page, 'success', '断开连接成功');
      await waitForHash(page, '/node-selector', 10000);
      const card = page.locator(`[data-test="node-${nodeId}"]`);
      await card.waitFor();
      assert.equal((await card.locator('[data-test="status"]').allTextContents()).filter((t) => t.includes('已连接')).length, 0);
    });

    if (pageErrors.length) throw new Error(`uncaught in page: ${pageErrors.map(String).join('; ')}`);
    await context.close();
  } catch (err) {
    // What the page showed when it went wrong, for the log and the artifacts.
    for (const p of browser.contexts().flatMap((c) => c.pages())) {
      console.log(`     at ${p.url()} toasts ${JSON.stringify(await toastTexts(p).catch(() => []))}`);
      await p.screenshot({ path: join(artifacts, 'native-failure.png') }).catch(() => {});
    }
    for (const f of failureNotes()) console.log(`     ${f}`);
    if (pageErrors.length) console.log(`     uncaught in page: ${pageErrors.map(String).join('; ')}`);
    throw err;
  } finally {
    await browser.close().catch(() => {});
  }
  console.log(`native page suite: ${steps.length} steps passed`);
}

main().then(
  () => process.exit(0),
  (err) => {
    console.log(`FAIL ${String(err?.stack ?? err).split('\n').slice(0, 8).join('\n     ')}`);
    process.exit(1);
  },
);
