// The store "device": the page's one mirror of the native runtime record. It is filled only by
// applyRuntimeState, from hydrate replies and from "app-runtime-state-updated" events; pages
// read it through the getters and never write it.

import { defineStore } from 'pinia';

export function defaultRuntimeState() {
  return {
    clientVersion: '',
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
  };
}

const NULLABLE = [
  'connectedTime',
  'connectedServerId',
  'connectedServerName',
  'connectedIp',
  'latestClientVersion',
  'serviceCatalogError',
  'serviceCatalogUpdatedAt',
  'connectionNotice',
];

/** One node entry in its snake-case form, or null when it is not usable. */
export function normalizeServer(entry) {
  if (entry === null || typeof entry !== 'object') return null;
  const id = entry.server_id ?? entry.serverId;
  const name = entry.server_name ?? entry.serverName;
  const updated = entry.last_updated ?? entry.lastUpdated;
  if (typeof id !== 'string' || typeof name !== 'string') return null;
  const server = { server_id: id, server_name: name };
  if (typeof updated === 'string') server.last_updated = updated;
  return server;
}

/**
 * The whole state that a runtime record gives. A record lacking a field puts that field back
 * to its default. A null or absent record throws, so the caller keeps its state.
 */
export function normalizeRuntimeState(record) {
  if (record === null || record === undefined) throw new TypeError('runtime record is null');
  const source = typeof record === 'object' ? record : {};
  const state = { ...defaultRuntimeState(), ...source };
  state.clientVersion = source.clientVersion ?? '';
  for (const key of NULLABLE) state[key] = source[key] ?? null;
  state.wexoDevices = source.wexoDevices ?? [];
  state.publishedServices = source.publishedServices ?? [];
  state.servers = Array.isArray(source.servers)
    ? source.servers.map(normalizeServer).filter((s) => s !== null)
    : [];
  return state;
}

function serverRank(name) {
  const lower = name.toLowerCase();
  if (lower.includes('主节点') || lower.includes('primary')) return 0;
  if (lower.includes('备用节点') || lower.includes('backup')) return 1;
  return 2;
}

/** Primary nodes first, then backup nodes, then the rest; each group by name. */
export function sortServers(servers) {
  return servers
    .map((server, index) => ({ server, index, rank: serverRank(server.server_name) }))
    .sort(
      (a, b) =>
        a.rank - b.rank ||
        a.server.server_name.localeCompare(b.server.server_name) ||
        a.index - b.index,
    )
    .map((e) => e.server);
}

export const useDeviceStore = defineStore('device', {
  state: defaultRuntimeState,
  getters: {
    getDeviceName: (s) => s.deviceName,
    getClientVersion: (s) => s.clientVersion,
    getServers: (s) => s.servers,
    getConnectionStatus: (s) => s.isConnected,
    getSortedServers: (s) => sortServers(s.servers),
    getConnectedTime: (s) => s.connectedTime,
    getConnectedServerId: (s) => s.connectedServerId,
    getConnectedServerName: (s) => s.connectedServerName,
    getConnectedIp: (s) => s.connectedIp,
    getWexoDevices: (s) => s.wexoDevices,
    getWexoConnectedStatus: (s) => s.wexoConnectedStatus,
    getIsManualDisconnect: (s) => s.isManualDisconnect,
    getHasTriedAutoConnectOnStartup: (s) => s.hasTriedAutoConnectOnStartup,
    getHasManuallyDisconnectedThisSession: (s) => s.hasManuallyDisconnectedThisSession,
    getLatestClientVersion: (s) => s.latestClientVersion,
    getPublishedServices: (s) => s.publishedServices,
    getServiceCatalogError: (s) => s.serviceCatalogError,
    getServiceCatalogUpdatedAt: (s) => s.serviceCatalogUpdatedAt,
    getConnectionNotice: (s) => s.connectionNotice,
  },
  actions: {
    applyRuntimeState(record) {
      const next = normalizeRuntimeState(record);
      this.$patch((state) => {
        for (const key of Object.keys(state)) if (!(key in next)) delete state[key];
        Object.assign(state, next);
      });
    },
    async hydrate() {
      try {
        const record = await window.hostAPI.getAppRuntimeState();
        this.applyRuntimeState(record);
      } catch (err) {
        console.error('同步客户端运行状态失败:', err);
      }
    },
  },
});
