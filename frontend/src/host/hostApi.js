// The bridge object `hostAPI`: one method per native command, the event subscriptions and a
// listener registry. Arguments go out as the caller gave them and replies come back unchanged.

import { invoke as hostInvoke, listen as hostListen, getCurrentWindow, transportKind } from './index.js';

export function createHostAPI(host = { invoke: hostInvoke, listen: hostListen, getCurrentWindow, transportKind }) {
  const { invoke, listen } = host;
  const inBrowser = () => host.transportKind?.() === 'browser';

  // The browser transport: the page is in a browser already, so it opens the addresses that the
  // native side's rules allow in new tabs itself; the native opener has no desktop to open on.
  // Nothing is opened unchecked: a rejected check (the client gone) opens nothing.
  async function openInPage(url) {
    const reply = await invoke('page|open-external', { url });
    if (!reply?.success) return { success: false, error: reply?.error ?? '外部链接：打开链接失败' };
    for (const u of reply.urls) window.open(u, '_blank', 'noopener,noreferrer');
    return { success: true };
  }
  // event name -> Set of unsubscribe handles, filled once the subscription is confirmed
  const registry = new Map();

  function subscribe(event, handler) {
    listen(event, handler).then((unlisten) => {
      let set = registry.get(event);
      if (!set) {
        set = new Set();
        registry.set(event, set);
      }
      set.add(unlisten);
    });
  }

  const api = {
    getMachineCode: () => invoke('get_machine_code'),
    configGetServerTime: () => invoke('config_get_server_time'),
    configGetAllConfigs: () => invoke('config_get_all_configs'),
    configGetConfig: (serverId) => invoke('config_get_config', { serverId }),
    configBindMachineCode: (deviceName) => invoke('config_bind_machine_code', { deviceName }),
    configGetMachineCodeDetail: () => invoke('config_get_machine_code_detail'),
    configUpdateDeviceName: (newName) => invoke('config_update_device_name', { newName }),
    configHaveDeviceName: (deviceName) => invoke('config_have_device_name', { deviceName }),
    configGetLatestVersion: (platform) => invoke('config_get_latest_version', { platform }),
    connectToServer: (request) => invoke('connect_to_server', { request }),
    speedTestServers: (request) => invoke('speed_test_servers', { request }),
    sendTap: (peerIp, deviceName) => invoke('send_tap', { request: { peerIp, deviceName } }),
    sendPrivateMessage: (peerIp, deviceName, message) =>
      invoke('send_private_message', { request: { peerIp, deviceName, message } }),
    stopWexoCli: () => invoke('stop_wexo'),
    killAllWexoCli: () => invoke('kill_all_wexo'),
    startWexoCli: (request) => invoke('start_wexo', { request }),
    settingsStore: {
      get: (key) => invoke('store_get', { key }),
      set: (key, value) => invoke('store_set', { key, value }).then(() => undefined),
    },
    // store_set with its CommandResult passed on, for a page that shows a failed save.
    saveSetting: (key, value) => invoke('store_set', { key, value }),
    getWexoInfo: () => invoke('get_wexo_info'),
    getAppRuntimeState: () => invoke('get_app_runtime_state'),
    refreshServiceCatalog: () => invoke('refresh_service_catalog'),
    getProxyConfig: () => invoke('get_proxy_config'),
    saveProxyConfig: (config) => invoke('save_proxy_config', { config }),
    startProxy: () => invoke('start_proxy'),
    stopProxy: () => invoke('stop_proxy'),
    getProxyRuntimeState: () => invoke('get_proxy_runtime_state'),
    testProxyOutlet: (outletId) => invoke('test_proxy_outlet', { outletId }),
    setConnectedServerName: (serverName) => invoke('set_connected_server_name', { serverName }),
    setManualDisconnect: (isManualDisconnect) =>
      invoke('set_manual_disconnect', { isManualDisconnect }),
    setHasTriedAutoConnectOnStartup: (hasTried) =>
      invoke('set_has_tried_auto_connect_on_startup', { hasTried }),
    pingServer: (serverIp) => invoke('ping_server', { serverIp }),
    closeWindow: () => invoke('close_window'),
    appExit: () => invoke('app_exit'),
    checkForUpdates: () => invoke('check_for_updates'),
    downloadUpdate: () => invoke('download_update'),
    installUpdate: () => invoke('install_update'),
    getUpdateStatus: () => invoke('get_update_status'),
    isAdmin: () => invoke('check_admin_privilege'),

    async openExternal(url) {
      if (inBrowser()) {
        await openInPage(url).catch(() => {});
        return;
      }
      try {
        await invoke('open_external', { url });
      } catch {
        const urls = Array.isArray(url) ? url : [url];
        for (const u of urls) window.open(u, '_blank', 'noopener,noreferrer');
      }
    },

    // open_external with its CommandResult passed on; without a native side the page's own
    // window opens the addresses, as openExternal does.
    async openExternalChecked(url) {
      if (inBrowser()) return openInPage(url);
      // The client's check decides: a refusal is reported, never opened around it.
      try {
        return await invoke('open_external', { url });
      } catch (err) {
        return { success: false, error: err };
      }
    },

    async showNotification(title, body) {
      try {
        await invoke('show_notification', { title, body });
        return;
      } catch {
        // fall through to the web notification facility
      }
      if (typeof Notification === 'undefined') return;
      if (Notification.permission === 'granted') {
        new Notification(title, { body });
      } else if (Notification.permission !== 'denied') {
        const answer = await Notification.requestPermission();
        if (answer === 'granted') new Notification(title, { body });
      }
    },

    sendInputToCli: () =>
      Promise.resolve({ success: false, error: '内置内核模式不支持向命令行发送输入' }),

    // Peers' nudges and private messages that the desktop could not show, kept by the client
    // (window and browser transport alike) until a page dismisses them:
    // [{id, kind, source, title, body, cut, at}], oldest first.
    pageNotices: () => invoke('page|notices'),
    dismissPageNotice: (id) => invoke('page|dismiss-notice', { id }).then(() => undefined),
    onPageNotice(handler) {
      subscribe('page-notice', (e) => handler(e.payload));
    },
    onPageNoticeDismissed(handler) {
      subscribe('page-notice-dismissed', (e) => handler(e.payload));
    },

    async minimizeWindow() {
      await host.getCurrentWindow().minimize();
    },

    onCheckAutoConnectOnSilentStart(handler) {
      subscribe('check-auto-connect-on-silent-start', () => handler());
    },
    onWexoStateUpdated(handler) {
      subscribe('wexo-state-updated', (e) => handler(e.payload));
    },
    onAppRuntimeStateUpdated(handler) {
      subscribe('app-runtime-state-updated', (e) => handler(e.payload));
    },
    onProxyRuntimeStateUpdated(handler) {
      subscribe('proxy-runtime-state-updated', (e) => handler(e.payload));
    },
    onUpdateDownloadProgress(handler) {
      subscribe('update-download-progress', (e) => handler(Number(e.payload ?? 0)));
    },
    removeAllListeners(eventName) {
      const set = registry.get(eventName);
      if (!set) return;
      registry.delete(eventName);
      for (const unlisten of set) unlisten();
    },
  };
  return api;
}

/** Installs the bridge as the page's global `hostAPI`, once. */
export function installHostAPI() {
  if (!window.hostAPI) {
    Object.defineProperty(window, 'hostAPI', {
      value: createHostAPI(),
      writable: false,
      configurable: false,
      enumerable: true,
    });
  }
  return window.hostAPI;
}
