// An in-page stand-in for the native side, installed before the page boots. It poses as the
// desktop transport's script-message handler, records every call and answers from a script:
//   replies[cmd] = { value } | { error } | { seq: [plan, ...] } | { hold: true }
//   a plan may also carry { state: {...} } (applied to the runtime record and emitted first),
//   { proxy: {...} } (the proxy runtime state, replaced and emitted first), { events: [[name,
//   payload], ...] } (emitted first, in order) and { delay: ms } (answered after a timer).
// Unscripted commands get a small built-in behaviour (runtime record, settings, flags) or null.
// It is written from the bridge protocol alone and shares no code with the page.
//
// With scenario.transport "browser" it poses as the browser transport instead: a WebSocket
// class whose sockets reach it, the page operations "page|..." (notices kept for the page, the
// web-address check), and a bridge the test can take down (drop: open sockets close, new ones
// fail) and bring back (restore). window.open is recorded in window.__double.opened.

export function installDouble(scenario) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const state = Object.assign(
    {
      clientVersion: '0.4.7-beta',
      deviceName: '',
      servers: [],
      isConnected: false,
      connectedTime: null,
      connectedServerId: null,
      connectedServerName: null,
      connectedIp: null,
      wexoDevices: [],
      wexoConnectedStatus: 'disconnected',
      isManualDisconnect: false,
      hasTriedAutoConnectOnStartup: false,
      hasManuallyDisconnectedThisSession: false,
      latestClientVersion: null,
      publishedServices: [],
      serviceCatalogError: null,
      serviceCatalogUpdatedAt: null,
      connectionNotice: null,
    },
    scenario.state || {},
  );
  const settings = Object.assign({}, scenario.settings || {});
  const proxy = {
    config: Object.assign({ enabled: false, outletId: null, presetIds: [] }, scenario.proxyConfig || {}),
    runtime: Object.assign({ status: 'stopped', matchedConnections: 0 }, scenario.proxyRuntime || {}),
  };
  const replies = Object.assign({}, scenario.replies || {});
  const calls = [];
  const held = [];
  const seqAt = {};
  const browser = scenario.transport === 'browser';
  const sockets = new Set(); // open fake sockets (browser transport)
  const bridge = { up: true, attempts: 0 };
  const notices = [];
  let nextNoticeId = 1;
  const opened = [];

  function deliver(message) {
    const text = JSON.stringify(message);
    if (!browser) {
      window.__ZUL_BRIDGE__.receive(text);
      return;
    }
    for (const socket of sockets) socket.onmessage?.({ data: text });
  }
  function emit(event, payload) {
    deliver({ event, payload: clone(payload) });
  }
  function setState(patch) {
    const before = JSON.stringify(state);
    Object.assign(state, patch);
    if (JSON.stringify(state) !== before) emit('app-runtime-state-updated', state);
  }

  const builtin = {
    get_app_runtime_state: () => clone(state),
    check_admin_privilege: () => true,
    store_get: (args) => (args.key in settings ? clone(settings[args.key]) : null),
    store_set: (args) => {
      settings[args.key] = clone(args.value);
      return { success: true };
    },
    set_manual_disconnect: (args) => {
      const patch = { isManualDisconnect: args.isManualDisconnect };
      if (args.isManualDisconnect) patch.hasManuallyDisconnectedThisSession = true;
      setState(patch);
      return null;
    },
    set_has_tried_auto_connect_on_startup: (args) => {
      setState({ hasTriedAutoConnectOnStartup: args.hasTried });
      return null;
    },
    config_get_all_configs: () => ({ code: 10000, message: 'success', data: { configs: clone(state.servers) } }),
    config_get_machine_code_detail: () => ({ code: 10000, message: 'success', data: { device_name: state.deviceName } }),
    show_notification: () => null,
    refresh_service_catalog: () => {
      if (!state.isConnected) {
        setState({ publishedServices: [], serviceCatalogError: null, serviceCatalogUpdatedAt: null });
        return { success: true, services: [] };
      }
      const updatedAt = Date.now();
      setState({ serviceCatalogUpdatedAt: updatedAt, serviceCatalogError: null });
      return { success: true, services: clone(state.publishedServices), updatedAt };
    },
    get_proxy_config: () => clone(proxy.config),
    save_proxy_config: (args) => {
      proxy.config = clone(args.config);
      return { success: true };
    },
    get_proxy_runtime_state: () => clone(proxy.runtime),
    start_proxy: () => {
      proxy.config.enabled = true;
      setProxy({ status: 'running', activeOutletId: proxy.config.outletId, matchedConnections: 0 });
      return { success: true };
    },
    stop_proxy: () => {
      proxy.config.enabled = false;
      setProxy({ status: 'stopped', matchedConnections: 0 });
      return { success: true };
    },
    test_proxy_outlet: () => ({ success: true }),
    get_update_status: () => ({ success: true, updateAvailable: state.latestClientVersion !== null }),
    check_for_updates: () => ({ success: true, updateAvailable: false, currentVersion: '0.4.7-beta' }),
    download_update: () => ({ success: true }),
    install_update: () => ({ success: true }),
    config_update_device_name: (args) => {
      setState({ deviceName: args.newName });
      return { code: 10000, message: 'success', data: null };
    },
    open_external: () => ({ success: true }),
    stop_wexo: () => ({ success: true }),
    'page|notices': () => clone(notices),
    'page|dismiss-notice': (args) => {
      const i = notices.findIndex((n) => n.id === args.id);
      if (i >= 0) {
        notices.splice(i, 1);
        emit('page-notice-dismissed', { id: args.id });
      }
      return null;
    },
    'page|open-external': (args) => {
      const urls = typeof args.url === 'string' ? [args.url] : Array.isArray(args.url) ? args.url.filter((u) => typeof u === 'string') : [];
      if (urls.length === 0) return { success: false, error: '无效的外部链接' };
      if (!urls.every((u) => /^https?:\/\/[^\s/?#\\]+([/?#]\S*)?$/i.test(u))) {
        return { success: false, error: '外部链接：只能打开 http 或 https 链接' };
      }
      return { success: true, urls };
    },
  };

  // A nudge or private message the native side could not show: kept, newest 20, and pushed.
  function notice(title, body) {
    const n = { id: nextNoticeId++, title, body, at: Date.now() };
    notices.push(n);
    while (notices.length > 20) notices.shift();
    emit('page-notice', n);
    return n.id;
  }

  function setProxy(next) {
    proxy.runtime = clone(next);
    emit('proxy-runtime-state-updated', proxy.runtime);
  }

  function planFor(cmd) {
    const plan = replies[cmd];
    if (!plan || !Array.isArray(plan.seq)) return plan;
    const i = seqAt[cmd] ?? 0;
    seqAt[cmd] = i + 1;
    return plan.seq[Math.min(i, plan.seq.length - 1)];
  }

  function answer(id, cmd, args, plan) {
    if (plan && plan.state) setState(plan.state);
    if (plan && plan.proxy) setProxy(plan.proxy);
    if (plan && plan.events) for (const [event, payload] of plan.events) emit(event, payload);
    if (plan && 'error' in plan) {
      deliver({ id, ok: false, error: plan.error });
    } else if (plan && 'value' in plan) {
      deliver({ id, ok: true, value: clone(plan.value) });
    } else {
      const run = builtin[cmd];
      deliver({ id, ok: true, value: run ? run(args) : null });
    }
  }

  window.__double = {
    state,
    settings,
    proxy,
    setProxy,
    replies,
    calls,
    emit,
    setState,
    setReply(cmd, plan) {
      replies[cmd] = plan;
      delete seqAt[cmd];
    },
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    notices,
    notice,
    opened,
    bridge,
    // The client goes away: open sockets close and new ones fail until restore().
    drop() {
      bridge.up = false;
      for (const socket of [...sockets]) socket.closeFromServer();
    },
    restore() {
      bridge.up = true;
    },
    openSockets: () => sockets.size,
    // The first held call of the command (whose args.key is `key`, when given).
    release(cmd, plan, key) {
      const i = held.findIndex((h) => h.cmd === cmd && (key === undefined || h.args.key === key));
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = held.splice(i, 1);
      answer(h.id, h.cmd, h.args, plan);
    },
  };

  function receive(text) {
    const { id, cmd, args } = JSON.parse(text);
    calls.push({ cmd, args, at: Date.now() });
    const plan = planFor(cmd);
    if (plan && plan.hold) {
      held.push({ id, cmd, args });
      return;
    }
    if (plan && plan.delay) setTimeout(() => answer(id, cmd, args, plan), plan.delay);
    else queueMicrotask(() => answer(id, cmd, args, plan));
  }

  if (!browser) {
    window.webkit = { messageHandlers: { zul: { postMessage: receive } } };
    return;
  }

  class FakeSocket {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSING = 2;
    static CLOSED = 3;

    constructor(url) {
      this.url = url;
      this.readyState = FakeSocket.CONNECTING;
      bridge.attempts++;
      setTimeout(() => {
        if (!bridge.up) {
          this.readyState = FakeSocket.CLOSED;
          this.onclose?.({ code: 1006 });
          return;
        }
        this.readyState = FakeSocket.OPEN;
        sockets.add(this);
        this.onopen?.({});
      }, 5);
    }
    send(text) {
      if (this.readyState !== FakeSocket.OPEN) throw new Error('not open');
      receive(text);
    }
    close() {
      this.closeFromServer();
    }
    closeFromServer() {
      if (this.readyState === FakeSocket.CLOSED) return;
      this.readyState = FakeSocket.CLOSED;
      sockets.delete(this);
      this.onclose?.({ code: 1006 });
    }
  }
  window.WebSocket = FakeSocket;
  window.open = (...args) => {
    opened.push(args);
    return null;
  };
}
