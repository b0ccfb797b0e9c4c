import { assert, calls, expectToast, setReply, sleep, toastTexts, waitForCall, waitForHash } from './helpers.mjs';

const detail = (code) => ({ value: { code, message: 'x', data: code === 10000 ? { device_name: 'dev-1' } : null } });

export const tests = [
  {
    name: 'a bound device goes through processing to the node selector',
    async run({ open }) {
      const page = await open({
        state: { deviceName: 'dev-1' },
        replies: { config_get_machine_code_detail: detail(10000) },
      });
      await waitForHash(page, '/processing');
      await page.getByText('欢迎你，dev-1').waitFor();
      await page.getByText('正在获取节点配置，请稍候...').waitFor();
      await waitForHash(page, '/node-selector', 6000);
      const order = (await calls(page)).map((c) => c.cmd);
      assert.ok(order.indexOf('check_admin_privilege') < order.indexOf('config_get_machine_code_detail'));
      assert.ok(order.includes('config_get_all_configs'));
      assert.deepEqual(await toastTexts(page), []);
    },
  },
  {
    name: 'a device that is not bound binds under a trimmed name',
    async run({ open }) {
      const page = await open({
        replies: {
          config_get_machine_code_detail: detail(10001),
          config_bind_machine_code: {
            seq: [
              { value: { code: 10003, message: 'Binding is not allowed currently' } },
              { value: { code: 10000, message: 'success' }, state: { deviceName: '笔记本' } },
            ],
          },
        },
      });
      await expectToast(page, 'warning', '当前设备未绑定，请先完成绑定');
      await waitForHash(page, '/register');
      const field = page.getByPlaceholder('设备名');
      await field.fill('   ');
      await page.getByRole('button', { name: '开始使用' }).click();
      await expectToast(page, 'error', '设备名不能为空');
      assert.equal(await field.inputValue(), '   ');
      assert.equal((await calls(page, 'config_bind_machine_code')).length, 0);

      await page.getByRole('button', { name: '随机' }).click();
      assert.equal([...(await field.inputValue())].length, 5);

      await field.fill('  笔记本  ');
      await field.press('Enter');
      await expectToast(page, 'error', '当前不可绑定设备，请联系管理员开放权限');
      assert.equal(await field.inputValue(), '  笔记本  ');
      await page.getByRole('button', { name: '开始使用' }).click();
      await expectToast(page, 'success', '绑定设备成功');
      await waitForHash(page, '/processing');
      await page.getByText('欢迎你，笔记本').waitFor();
      const binds = await calls(page, 'config_bind_machine_code');
      assert.deepEqual(binds.map((c) => c.args), [{ deviceName: '笔记本' }, { deviceName: '笔记本' }]);
    },
  },
  {
    name: 'an unknown code leads to the server error page',
    async run({ open }) {
      const page = await open({ replies: { config_get_machine_code_detail: detail(10002) } });
      await expectToast(page, 'error', '初始化失败：初始化：配置服务器返回未知响应码 10002');
      await waitForHash(page, '/server-error');
      await page.getByText('无法连接到服务器').waitFor();
    },
  },
  {
    name: 'an unreachable server shows its text, and retry checks again',
    async run({ open }) {
      const page = await open({
        replies: { config_get_machine_code_detail: { error: '配置服务器：请求接口 /machine-code-detail 失败' } },
      });
      await expectToast(page, 'error', '初始化失败：配置服务器：请求接口 /machine-code-detail 失败');
      await waitForHash(page, '/server-error');
      await page.getByText('请检查网络状态，或稍后重试。').waitFor();
      await setReply(page, 'config_get_machine_code_detail', detail(10000));
      await page.getByRole('button', { name: '重试' }).click();
      await waitForHash(page, '/processing');
      assert.equal((await calls(page, 'check_admin_privilege')).length, 2);
      assert.equal((await calls(page, 'config_get_machine_code_detail')).length, 2);
    },
  },
  {
    name: 'without administrator rights only the exit is offered',
    async run({ open }) {
      const page = await open({ replies: { check_admin_privilege: { value: false } } });
      await waitForHash(page, '/require-admin');
      await page.getByText('需要管理员权限').waitFor();
      await page.getByText('请使用管理员或 root 权限重新启动应用。').waitFor();
      await page.getByRole('button', { name: '退出' }).click();
      await waitForCall(page, 'app_exit');
      assert.equal((await calls(page, 'config_get_machine_code_detail')).length, 0);
    },
  },
  {
    name: 'a failed node list fetch offers the server error page and its retry',
    async run({ open }) {
      const page = await open({
        replies: {
          config_get_machine_code_detail: detail(10000),
          config_get_all_configs: { error: '配置服务器：请求接口 /configs 失败' },
        },
      });
      await expectToast(page, 'error', '配置获取失败：配置服务器：请求接口 /configs 失败');
      // Not a spinner for ever: the way out the other sign-in failures have.
      await waitForHash(page, '/server-error');
      await page.getByText('无法连接到服务器').waitFor();
      await setReply(page, 'config_get_all_configs', null);
      await page.getByRole('button', { name: '重试' }).click();
      await waitForHash(page, '/node-selector', 8000);
      assert.equal((await calls(page, 'config_get_all_configs')).length >= 2, true);
    },
  },
];
