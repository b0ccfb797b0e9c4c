// The toast of a nudge or private message that failed. A receiver answers 403 when it does not
// take messages from this device's address (its notification service accepts only its own
// ranges); on the browser transport the toast says so instead of the bare status. The window
// keeps the native text as it is.

import { getErrorMessage, withActionPrefix } from '../utils/errorMessage.js';

const REFUSED = /^(.*)发送失败：对方设备返回 HTTP 403$/;

export function peerMessageFailureText(prefix, error, { browser = false } = {}) {
  const text = withActionPrefix(prefix, getErrorMessage(error, '点对点消息'));
  const refused = browser ? REFUSED.exec(text) : null;
  return refused ? `${refused[1]}发送失败：对方设备不接受来自本设备的消息（HTTP 403）` : text;
}
