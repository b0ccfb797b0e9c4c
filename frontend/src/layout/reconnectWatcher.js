// Watches the engine's connection state for drops the user did not ask for: notifies, counts
// 30 s down, tries one reconnect by node name when 10 s are left and, failing that, stops the
// engine and returns to node selection, from where it keeps trying that node in the background
// until it is back. Drops marked by isManualDisconnect are the user's own.
//
// The countdown is the whole story the user is told: the overlay stays up from the drop until
// the watcher has settled it (the reconnect by name replaces the engine, so the record reads
// "disconnected" for a while), and the automatic disconnect happens when it shows 0 s, even
// while a reconnect by name is still waiting for its reply.

import { computed, onUnmounted, reactive, ref, watch } from 'vue';
import { CountdownTimer } from '../utils/timer.js';
import { getErrorMessage } from '../utils/errorMessage.js';
import { notifyIfEnabled } from '../utils/notify.js';

export const RECONNECT_COUNTDOWN_SECONDS = 30;
export const RECONNECT_BY_NAME_SECONDS = 10;
const NOTIFY_KEY = 'connectionLostNotificationEnabled';
// The engine manager's answers that name no cause of their own.
const NO_REASON = ['没有正在运行的内核', '内核已停止'];

function makeLogger() {
  const line = (level) => (...args) => console[level === '错误' ? 'error' : level === '警告' ? 'warn' : 'info'](
    `[ZUL:${level}]`,
    ...args,
  );
  return { debug: line('调试'), info: line('信息'), warn: line('警告'), error: line('错误') };
}

export const layoutLogger = makeLogger();

// After "重连超时，已自动断开" the page keeps trying the lost node in the background, each try a
// connect from the configuration the client still holds, so that an outage ending after the
// countdown (a node back after a minute, a link out for longer) heals without a click.
//
// The waits between tries stay short, so that the tunnel is back within seconds of the path's
// return: each try is itself an engine that knocks on the node for up to its start deadline
// (15 s), so a client costs the node at most one connect every few seconds however long the
// outage lasts.
export const RECOVERY_FIRST_DELAY_MS = 2000;
export const RECOVERY_MAX_DELAY_MS = 10000;

// The wait before try number `attempt` (0 first): doubling from 2 s up to 10 s, drawn evenly
// from a fifth below to a fifth above (never above 10 s), so that the clients of one node that
// lost it together do not all knock at the same moment, at the cap too.
export function recoveryDelay(attempt, random = Math.random) {
  const base = Math.min(RECOVERY_MAX_DELAY_MS, RECOVERY_FIRST_DELAY_MS * 2 ** Math.max(0, attempt));
  const low = base * 0.8;
  const high = Math.min(RECOVERY_MAX_DELAY_MS, base * 1.2);
  return Math.round(low + (high - low) * random());
}

// What the node card shows: the node being waited for (null when none) and whether a try is out.
export const nodeRecoveryState = reactive({ name: null, trying: false, attempt: 0 });
let activeRecovery = null;

/** Ends the background tries: the user cancelled (取消), connected elsewhere or disconnected. */
export function cancelNodeRecovery(reason = 'user') {
  activeRecovery?.cancel(reason);
}

/**
 * The background tries for one node. `tryConnect(name)` makes one connect and returns its
 * reply; `onHealed(reply, name)` runs after the first success; `onLateSuccess(reply)` runs when a
 * try that was out while the user pressed 取消 brought an engine up after all.
 */
export function createNodeRecovery({
  tryConnect,
  onHealed,
  onLateSuccess = () => {},
  state = reactive({ name: null, trying: false, attempt: 0 }),
  random = Math.random,
  log = layoutLogger,
}) {
  let timer = null;
  let generation = 0;
  let lastCancelReason = null;

  function clearTimer() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function schedule() {
    clearTimer();
    const wait = recoveryDelay(state.attempt, random);
    timer = setTimeout(runTry, wait);
  }

  async function runTry() {
    timer = null;
    const mine = generation;
    const name = state.name;
    if (!name) return;
    state.trying = true;
    let reply;
    try {
      reply = await tryConnect(name);
    } catch (err) {
      reply = { success: false, error: err };
    }
    if (mine !== generation) {
      // Cancelled while the try was out: an engine it brought up anyway is not wanted when
      // the user said 取消; a connect elsewhere has replaced it already.
      if (reply?.success && lastCancelReason === 'user') await onLateSuccess(reply);
      return;
    }
    state.trying = false;
    if (reply?.success) {
      log.info('节点已恢复，后台重连成功');
      reset();
      await onHealed(reply, name);
      return;
    }
    state.attempt += 1;
    log.info('后台重连节点未成功，稍后再试');
    schedule();
  }

  function reset() {
    generation += 1;
    clearTimer();
    state.name = null;
    state.trying = false;
    state.attempt = 0;
  }

  function start(name) {
    reset();
    lastCancelReason = null;
    if (typeof name !== 'string' || name === '') return;
    state.name = name;
    log.info('将在节点恢复后自动重连');
    schedule();
  }

  function cancel(reason = 'user') {
    if (state.name === null) return;
    lastCancelReason = reason;
    log.info('已停止后台自动重连');
    reset();
  }

  return {
    state,
    start,
    cancel,
    get active() {
      return state.name !== null;
    },
    get trying() {
      return state.trying;
    },
  };
}

export function useReconnectWatcher({ store, router, toast }) {
  const log = layoutLogger;
  let countdown = null;
  const remainingSeconds = ref(RECONNECT_COUNTDOWN_SECONDS);
  const reconnectActive = ref(false);
  let lostServerName = null;
  let reconnectAttempted = false;
  let windowExpired = false;
  const reconnectingByName = ref(false);
  let autoDisconnected = false;
  // The expiry already stopped the engine while a reconnect by name was pending.
  let expiredDuringReconnect = false;
  const forceDisconnecting = ref(false);
  // The node the reconnect by name went for (perhaps the saved one), tried on after the expiry.
  let resolvedTarget = null;

  const status = () => store.getWexoConnectedStatus;

  const recovery = createNodeRecovery({
    state: nodeRecoveryState,
    tryConnect: (name) =>
      window.hostAPI.connectToServer({ serverName: name, deviceName: store.getDeviceName, useHeldConfig: true }),
    onHealed: async (reply, name) => {
      try {
        await store.hydrate();
      } catch (err) {
        log.error('后台重连后同步状态失败:', err);
      }
      toast.success('已重新连接');
      await notifyIfEnabled(NOTIFY_KEY, '已重新连接', `已重新连接到 ${reply.serverName || name}`);
      await router.push('/connected');
    },
    onLateSuccess: () => stopLateEngine(),
  });
  activeRecovery = recovery;

  function resetReconnectState() {
    if (countdown) countdown.stop();
    countdown = null;
    remainingSeconds.value = RECONNECT_COUNTDOWN_SECONDS;
    reconnectActive.value = false;
    lostServerName = null;
    reconnectAttempted = false;
    windowExpired = false;
  }

  async function onDropped() {
    if (store.getIsManualDisconnect) {
      log.info('检测到主动断开连接，不执行自动重连');
      resetReconnectState();
      return;
    }
    // The name as the record had it; "未知节点" is only for texts, so that the reconnect by name
    // can still fall back to the saved node name.
    const name = store.getConnectedServerName || null;
    resetReconnectState();
    lostServerName = name;
    resolvedTarget = null;
    log.warn('检测到连接中断，开始重连倒计时');
    await notifyIfEnabled(NOTIFY_KEY, '连接已断开', `与 ${name || '未知节点'} 的连接意外断开，正在尝试重连...`);
    reconnectActive.value = true;
    countdown = new CountdownTimer(RECONNECT_COUNTDOWN_SECONDS, onTick, onCountdownComplete);
    countdown.start();
  }

  function onTick(left) {
    remainingSeconds.value = left;
    if (left <= RECONNECT_BY_NAME_SECONDS && !reconnectAttempted && status() !== 'connected') {
      reconnectAttempted = true;
      reconnectByName();
    }
  }

  async function onCountdownComplete() {
    if (status() === 'connected') {
      log.info('倒计时结束前连接已恢复');
      return;
    }
    windowExpired = true;
    if (reconnectingByName.value) {
      // The countdown promised an end at 0 s: stop now, and stop again should the pending
      // reconnect still bring an engine up.
      log.warn('重连总倒计时已结束，停止按节点名称重建连接并断开');
      expiredDuringReconnect = true;
      await autoDisconnect(true);
      return;
    }
    await autoDisconnect(false);
  }

  async function onRecovered() {
    if (reconnectingByName.value) {
      log.info('按节点名称重连期间跳过重复的重连通知');
      return;
    }
    if (!reconnectActive.value) {
      log.info('初始连接状态切换期间跳过重连通知');
      return;
    }
    resetReconnectState();
    log.info('重连成功');
    // The overlay was up: its going away alone does not tell the user that the link is back.
    toast.success('已重新连接');
    await notifyIfEnabled(NOTIFY_KEY, '已重新连接', `已重新连接到 ${store.getConnectedServerName || '当前节点'}`);
  }

  async function onGone() {
    if (reconnectingByName.value) {
      log.info('按节点名称重连期间跳过临时断开通知');
      return;
    }
    if (autoDisconnected) {
      log.info('自动断开后跳过重复断开通知');
      autoDisconnected = false;
      resetReconnectState();
      return;
    }
    if (store.getIsManualDisconnect) {
      log.info('手动断开已完成');
      resetReconnectState();
      return;
    }
    const name = lostServerName || store.getConnectedServerName || '未知节点';
    log.warn('检测到连接已完全断开');
    resetReconnectState();
    const reason = await endReason();
    toast.error(reason ? `连接已断开：${reason}` : '连接已断开');
    await notifyIfEnabled(
      NOTIFY_KEY,
      '连接已断开',
      reason ? `与 ${name} 的连接已断开：${reason}` : `与 ${name} 的连接已断开，请检查网络或节点状态。`,
    );
    await router.push('/node-selector');
  }

  // Why the engine's session ended, when the native side knows (a node whose key changed, for
  // one); none when it only knows that no engine runs.
  async function endReason() {
    try {
      const info = await window.hostAPI.getWexoInfo();
      const error = info && info.success === false ? info.error : null;
      if (typeof error === 'string' && error && !NO_REASON.includes(error)) return error;
    } catch (err) {
      log.debug('读取断开原因失败:', err);
    }
    return null;
  }

  async function reconnectByName() {
    let disconnectAfterwards = false;
    try {
      const saved = await window.hostAPI.settingsStore.get('lastConnectedServerName');
      const target = [lostServerName, store.getConnectedServerName, saved].find(
        (n) => typeof n === 'string' && n !== '',
      );
      if (!target) {
        log.warn('无法自动重建连接：缺少上次连接节点名称');
        return false;
      }
      resolvedTarget = target;
      reconnectingByName.value = true;
      expiredDuringReconnect = false;
      log.warn('WEXO 内置重连 20 秒未恢复，开始按节点名称重新解析并重建连接');
      const reply = await window.hostAPI.connectToServer({
        serverName: target,
        deviceName: store.getDeviceName,
        useHeldConfig: true,
      });
      if (!reply?.success) throw reply?.error || '自动重连失败';
      if (expiredDuringReconnect) {
        log.warn('按节点名称重建连接完成时已超过总重连窗口，停止新建立的连接');
        await stopLateEngine();
        return false;
      }
      if (windowExpired) {
        log.warn('按节点名称重建连接完成时已超过总重连窗口，将按超时断开');
        disconnectAfterwards = true;
        return false;
      }
      await store.hydrate();
      resetReconnectState();
      const shown = reply.serverName || target || '当前节点';
      log.info('按节点名称自动重建连接成功');
      toast.success('已重新连接');
      await notifyIfEnabled(NOTIFY_KEY, '已重新连接', `已重新连接到 ${shown}`);
      return true;
    } catch (err) {
      log.error('按节点名称自动重建连接失败:', err);
      disconnectAfterwards = windowExpired && !expiredDuringReconnect;
      return false;
    } finally {
      const stoppedAtExpiry = expiredDuringReconnect;
      reconnectingByName.value = false;
      expiredDuringReconnect = false;
      // The echoes of the stops made meanwhile were muted by the pending reconnect already.
      if (stoppedAtExpiry) autoDisconnected = false;
      if (disconnectAfterwards) await autoDisconnect(true);
    }
  }

  // The user has already been told that the reconnect timed out; an engine that the late reply
  // brought up is stopped without a second toast.
  async function stopLateEngine() {
    try {
      await window.hostAPI.stopWexoCli();
    } catch (err) {
      log.error('自动断开失败:', err);
    }
  }

  // `byUser`: the overlay's 强制断开, after which nothing is retried.
  async function autoDisconnect(force, byUser = false) {
    if (!force && status() === 'connected') {
      log.info('检测到连接已恢复，取消自动断开');
      return;
    }
    const retryName = byUser ? null : lostServerName || store.getConnectedServerName || resolvedTarget;
    autoDisconnected = true;
    try {
      await window.hostAPI.stopWexoCli();
      // The stop's "disconnected" arrives before its reply; when the record read disconnected
      // already (a failed reconnect by name leaves it so), no echo comes to clear the flag.
      if (status() === 'disconnected') autoDisconnected = false;
      log.error('重连超时，已自动断开');
      toast.error('重连超时，已自动断开');
      await notifyIfEnabled(NOTIFY_KEY, '连接已断开', '重连失败，请检查网络或节点状态。');
      resetReconnectState();
      if (retryName) recovery.start(retryName);
      await router.push('/node-selector');
    } catch (err) {
      log.error('自动断开失败:', err);
      toast.error(`自动断开失败：${getErrorMessage(err, '自动断开')}`);
    }
  }

  async function forceDisconnect() {
    forceDisconnecting.value = true;
    try {
      resetReconnectState();
      await autoDisconnect(true, true);
    } finally {
      forceDisconnecting.value = false;
    }
  }

  watch(
    () => store.getWexoConnectedStatus,
    (next, prev) => {
      // A background try's own states are its business; a connection that comes up otherwise
      // (another page, the tray, the user) ends the tries.
      if (recovery.trying) return;
      if (recovery.active && next === 'connected') recovery.cancel('elsewhere');
      if (prev === 'connected' && next === 'connecting') onDropped();
      else if (prev === 'connecting' && next === 'connected') onRecovered();
      else if (next === 'disconnected' && prev !== 'disconnected') onGone();
    },
  );

  // The user's own disconnect (or switch) is no outage to wait out.
  watch(
    () => store.getIsManualDisconnect,
    (manual) => {
      if (manual && recovery.active && !recovery.trying) recovery.cancel('manual');
    },
  );

  onUnmounted(() => {
    resetReconnectState();
    recovery.cancel('unmounted');
    if (activeRecovery === recovery) activeRecovery = null;
  });

  // Up for the whole handling of a drop: while counting and not yet back, and all through a
  // reconnect by name, whatever the record reads meanwhile.
  const overlayShown = computed(
    () =>
      reconnectActive.value && (reconnectingByName.value || store.getWexoConnectedStatus !== 'connected'),
  );

  return { overlayShown, remainingSeconds, forceDisconnecting, forceDisconnect };
}
