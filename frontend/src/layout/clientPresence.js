// Whether the client behind the browser transport's page is still there. The bridge reports
// "gone" once its socket has stayed closed for a few seconds (host/index.js); the page then
// covers itself with one plain statement, which names the installer when the page had just
// started an installation (the client ends after starting it). A bridge that opens again (the
// client back on the same address) takes the cover away and refreshes what the page shows, also
// after a gap too short for the cover: a client that restarts within it (an update) is another
// client, and what it says in the gap is lost.

import { ref } from 'vue';
import { bridgeState, onBridgeState, transportKind } from '../host/index.js';

export const CLIENT_GONE_TEXT = '客户端已退出';
export const CLIENT_GONE_AFTER_INSTALL_TEXT = '安装程序已启动，客户端已关闭';
// The client keeps its address and token across restarts and updates, so the page comes back by
// itself; when it does not (another address, a new token), only the client can print the way in.
export const CLIENT_GONE_HINT_TEXT = '客户端再次运行后，此页面会自动恢复；若未恢复，请再次运行 quorvane --browser 以显示页面地址';

const gone = ref(false);
const installStarted = ref(false);

/** The update dialog calls this once the installer has been started. */
export function markInstallStarted() {
  installStarted.value = true;
}

/**
 * Starts watching (browser transport only). onBack runs when a closed or gone bridge has opened
 * again.
 * Returns the reactive flags and the stop function.
 */
export function useClientPresence({ onBack } = {}) {
  let stop = () => {};
  if (transportKind() === 'browser') {
    gone.value = bridgeState() === 'gone';
    stop = onBridgeState((next, before) => {
      gone.value = next === 'gone';
      if (next === 'open' && before !== 'open') {
        installStarted.value = false;
        onBack?.();
      }
    });
  }
  return { gone, installStarted, stop };
}
