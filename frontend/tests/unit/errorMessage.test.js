import { describe, expect, it } from 'vitest';
import { getErrorMessage, toError, withActionPrefix } from '../../src/utils/errorMessage.js';

const UNKNOWN = '：发生未知错误，请查看客户端日志获取详细信息';

// Every row of the known-error table, each reached through a text of its own.
const table = [
  ['SUCCESS', '操作成功'],
  ['Server configuration error', '配置服务器内部配置错误，请联系管理员检查服务端配置'],
  ['binding is not allowed currently', '当前不允许绑定新设备，请联系管理员开放权限'],
  ['Invalid Machine Code Format', '设备机器码格式不正确，请重新启动客户端后再试'],
  ['MACHINE CODE ALREADY EXISTS', '该设备已经绑定过，将继续初始化'],
  ['HTTP Error  502', 'HTTP 请求失败（状态码 502）'],
  ['401 Unauthorized', '认证失败，请检查设备绑定或访问令牌'],
  ['403 Forbidden', '没有权限访问该资源，请联系管理员确认授权'],
  ['resource not found', '未找到目标资源，请确认节点或服务是否仍然存在'],
  ['500 Internal Server Error', '服务器内部错误，请稍后重试或联系管理员'],
  ['502 Bad Gateway', '网关转发失败，请检查上游服务是否可用'],
  ['503 Service Unavailable', '服务暂时不可用，请稍后重试'],
  ['embedded wexo mode does not support stdin commands', '内置内核模式不支持向命令行发送输入'],
  ['TypeError: Failed to fetch', '网络请求失败：无法连接目标服务器'],
  ['NetworkError when attempting to fetch resource', '网络请求失败：无法连接目标服务器'],
  ['error sending request for url', '网络请求失败：无法连接目标服务器'],
  ['AbortError: the user aborted', '请求已取消或超时'],
  ['operation timed out', '请求超时，请检查网络连接后重试'],
  ['connect failed (os error 10060)', '请求超时，请检查网络连接后重试'],
  ['Connection refused', '连接被目标服务拒绝，请确认服务正在运行'],
  ['io: os error 10061', '连接被目标服务拒绝，请确认服务正在运行'],
  ['connection reset by peer', '连接被远端重置，请稍后重试'],
  ['read failed (os error 10054)', '连接被远端重置，请稍后重试'],
  ['Broken pipe', '连接已中断，请重新发起操作'],
  ['failed to lookup address information', '地址解析失败，请检查服务器地址'],
  ['getaddrinfo (os error 11001)', '地址解析失败，请检查服务器地址'],
  ['dns error: bad answer', 'DNS 解析失败，请检查网络或服务器域名'],
  ['Temporary failure in name resolution', 'DNS 解析失败，请检查网络或服务器域名'],
  ['Permission denied', '权限不足，请以管理员权限运行或检查文件访问权限'],
  ['open failed (os error 5)', '权限不足，请以管理员权限运行或检查文件访问权限'],
  ['No such file or directory', '系统找不到指定文件，请确认安装文件或程序路径存在'],
  ['spawn failed (os error 2)', '系统找不到指定文件，请确认安装文件或程序路径存在'],
  ['The system cannot find the path specified.', '系统找不到指定路径，请确认目录是否存在'],
  ['invalid args `request` for command', '客户端调用参数错误，请刷新页面后重试'],
  ['invalid digit found in string', '数据格式不正确，请刷新后重试'],
  ['unexpected EOF while reading', '连接提前中断，请检查网络后重试'],
];

describe('getErrorMessage', () => {
  it.each(table)('translates %j', (text, expected) => {
    expect(getErrorMessage(text)).toBe(expected);
  });

  it.each([
    ['http error 404', 'HTTP 请求失败（状态码 404）'], // before "not found"
    ['file not found: no such file or directory', '未找到目标资源，请确认节点或服务是否仍然存在'],
    ['aborted after timeout', '请求已取消或超时'],
    ['os error 50', '节点测速' + UNKNOWN], // "os error 5" must be the whole number
  ])('keeps the table order for %j', (text, expected) => {
    expect(getErrorMessage(text, '节点测速')).toBe(expected);
  });

  it.each([null, undefined, 42, true, '   ', new Error(''), { message: 7 }, {}])(
    'gives the fallback alone for %j',
    (value) => {
      expect(getErrorMessage(value)).toBe('未知错误');
      expect(getErrorMessage(value, '连接节点')).toBe('连接节点');
    },
  );

  it.each([
    ['配置服务器：operation timed out', '配置服务器：请求超时，请检查网络连接后重试'],
    ['代理：403 forbidden', '代理：没有权限访问该资源，请联系管理员确认授权'],
    ['代理: 403 forbidden', '代理：没有权限访问该资源，请联系管理员确认授权'],
    ['内核启动：连接失败 (os error 10061)', '内核启动：连接被目标服务拒绝，请确认服务正在运行'],
    ['外层：中层：connection reset', '外层：中层：连接被远端重置，请稍后重试'],
    ['：forbidden', '没有权限访问该资源，请联系管理员确认授权'],
    ['network: forbidden', '没有权限访问该资源，请联系管理员确认授权'],
    ['网络请求失败：failed to fetch', '网络请求失败：无法连接目标服务器'],
  ])('keeps a Chinese area prefix: %j', (text, expected) => {
    expect(getErrorMessage(text)).toBe(expected);
  });

  it('passes Chinese texts that match no row through unchanged', () => {
    expect(getErrorMessage('配置服务器：请求接口 /time 失败')).toBe('配置服务器：请求接口 /time 失败');
  });

  it('builds the general sentence for unknown English texts', () => {
    expect(getErrorMessage('http error 5023', '节点测速')).toBe('节点测速' + UNKNOWN);
    expect(getErrorMessage('something odd')).toBe('未知错误' + UNKNOWN);
  });

  it('reads errors, message objects, aborts and syntax errors', () => {
    expect(getErrorMessage(new Error('Not Found'))).toBe('未找到目标资源，请确认节点或服务是否仍然存在');
    expect(getErrorMessage({ message: 'route not found' })).toBe('未找到目标资源，请确认节点或服务是否仍然存在');
    expect(getErrorMessage(new DOMException('stop', 'AbortError'))).toBe('请求超时，请检查网络连接后重试');
    let syntax;
    try {
      JSON.parse('{');
    } catch (err) {
      syntax = err;
    }
    expect(getErrorMessage(syntax)).toBe('服务器返回了无法识别的数据');
  });
});

describe('toError', () => {
  it('wraps the message with its own fallback', () => {
    const err = toError('weird english');
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe('请求失败' + UNKNOWN);
    expect(toError('').message).toBe('请求失败');
    expect(toError('配置服务器：请求接口 /configs 失败').message).toBe('配置服务器：请求接口 /configs 失败');
  });
});

describe('withActionPrefix', () => {
  it.each([
    ['私信发送失败：', '私信发送失败：请求对方设备超时，请确认对方仍在线', '私信发送失败：请求对方设备超时，请确认对方仍在线'],
    ['拍一拍发送失败：', '拍一拍发送失败：对方设备返回 HTTP 500', '拍一拍发送失败：对方设备返回 HTTP 500'],
    ['拍一拍发送失败：', '点对点消息：无法创建请求客户端，请稍后重试', '拍一拍发送失败：点对点消息：无法创建请求客户端，请稍后重试'],
    ['私信发送失败：', '连接被目标服务拒绝，请确认服务正在运行', '私信发送失败：连接被目标服务拒绝，请确认服务正在运行'],
  ])('%s + %s', (prefix, message, shown) => {
    expect(withActionPrefix(prefix, message)).toBe(shown);
  });
});
