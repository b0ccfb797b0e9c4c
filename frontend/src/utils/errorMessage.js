// Turns any failure value a page meets into one Chinese sentence for a toast. Native texts that
// are already Chinese pass through; known English texts are translated, keeping a Chinese area
// prefix in front; anything else becomes a general sentence around the caller's fallback word.

const CHINESE = /[\u3400-\u9FFF]/;

export function containsChinese(text) {
  return CHINESE.test(text);
}

function osError(lower, n) {
  return lower.includes(`(os error ${n})`) || lower.endsWith(`os error ${n}`);
}

const HTTP_ERROR = /^http error\s+([0-9]{3})$/i;

const has = (lower, ...words) => words.some((w) => lower.includes(w));

// Tested in order; the first that holds wins (overlaps are ordered on purpose).
const KNOWN_ERRORS = [
  [(l) => l === 'success', '操作成功'],
  [(l) => l === 'server configuration error', '配置服务器内部配置错误，请联系管理员检查服务端配置'],
  [(l) => l === 'binding is not allowed currently', '当前不允许绑定新设备，请联系管理员开放权限'],
  [(l) => l === 'invalid machine code format', '设备机器码格式不正确，请重新启动客户端后再试'],
  [(l) => l === 'machine code already exists', '该设备已经绑定过，将继续初始化'],
  [(l, t) => HTTP_ERROR.exec(t), (m) => `HTTP 请求失败（状态码 ${m[1]}）`],
  [(l) => has(l, 'unauthorized'), '认证失败，请检查设备绑定或访问令牌'],
  [(l) => has(l, 'forbidden'), '没有权限访问该资源，请联系管理员确认授权'],
  [(l) => has(l, 'not found'), '未找到目标资源，请确认节点或服务是否仍然存在'],
  [(l) => has(l, 'internal server error'), '服务器内部错误，请稍后重试或联系管理员'],
  [(l) => has(l, 'bad gateway'), '网关转发失败，请检查上游服务是否可用'],
  [(l) => has(l, 'service unavailable'), '服务暂时不可用，请稍后重试'],
  [(l) => l === 'embedded wexo mode does not support stdin commands', '内置内核模式不支持向命令行发送输入'],
  [(l) => has(l, 'failed to fetch', 'networkerror', 'error sending request'), '网络请求失败：无法连接目标服务器'],
  [(l) => has(l, 'aborterror', 'aborted'), '请求已取消或超时'],
  [(l) => has(l, 'timeout', 'timed out') || osError(l, 10060), '请求超时，请检查网络连接后重试'],
  [
    (l) => has(l, 'connection refused', 'actively refused') || osError(l, 10061),
    '连接被目标服务拒绝，请确认服务正在运行',
  ],
  [
    (l) => has(l, 'connection reset', 'reset by peer', 'forcibly closed') || osError(l, 10054),
    '连接被远端重置，请稍后重试',
  ],
  [(l) => has(l, 'broken pipe'), '连接已中断，请重新发起操作'],
  [(l) => has(l, 'failed to lookup address', 'no such host') || osError(l, 11001), '地址解析失败，请检查服务器地址'],
  [
    (l) => has(l, 'dns error', 'name or service not known', 'temporary failure in name resolution'),
    'DNS 解析失败，请检查网络或服务器域名',
  ],
  [
    (l) => has(l, 'permission denied', 'access is denied') || osError(l, 5),
    '权限不足，请以管理员权限运行或检查文件访问权限',
  ],
  [
    (l) => has(l, 'the system cannot find the file specified', 'no such file or directory') || osError(l, 2),
    '系统找不到指定文件，请确认安装文件或程序路径存在',
  ],
  [(l) => has(l, 'the system cannot find the path specified'), '系统找不到指定路径，请确认目录是否存在'],
  [(l) => has(l, 'invalid args'), '客户端调用参数错误，请刷新页面后重试'],
  [(l) => has(l, 'invalid digit', 'invalid value'), '数据格式不正确，请刷新后重试'],
  [(l) => has(l, 'unexpected eof'), '连接提前中断，请检查网络后重试'],
];


export function translateKnownError(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return null;
  const lower = trimmed.toLowerCase();
  for (const [test, result] of KNOWN_ERRORS) {
    const hit = test(lower, trimmed);
    if (hit) return typeof result === 'function' ? result(hit) : result;
  }
  return null;
}

export function modulePrefixOf(text) {
  const wide = text.lastIndexOf('：');
  const sep = wide > 0 ? wide : text.lastIndexOf(':');
  if (sep <= 0) return null;
  const prefix = text.slice(0, sep).trim();
  return containsChinese(prefix) ? prefix : null;
}

export function withModulePrefix(source, translated) {
  const prefix = modulePrefixOf(source);
  if (prefix && !translated.startsWith(prefix)) return `${prefix}：${translated}`;
  return translated;
}

function errorTextOf(error) {
  if (typeof DOMException !== 'undefined' && error instanceof DOMException && error.name === 'AbortError') {
    return '请求超时，请检查网络连接后重试';
  }
  if (error instanceof SyntaxError) return '服务器返回了无法识别的数据';
  if (error instanceof Error) return typeof error.message === 'string' ? error.message : '';
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return '';
}

export function getErrorMessage(error, fallback = '未知错误') {
  const text = errorTextOf(error).trim();
  if (!text) return fallback;
  const known = translateKnownError(text);
  if (known !== null) return withModulePrefix(text, known);
  if (containsChinese(text)) return text;
  return `${fallback}：发生未知错误，请查看客户端日志获取详细信息`;
}

export function toError(error, fallback = '请求失败') {
  return new Error(getErrorMessage(error, fallback));
}

/**
 * The page's action prefix (ending in "：") before a message, unless the native side's text
 * already begins with it, so that a toast never reads "私信发送失败：私信发送失败：…".
 */
export function withActionPrefix(prefix, message) {
  return message.startsWith(prefix) ? message : `${prefix}${message}`;
}
