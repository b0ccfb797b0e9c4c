import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { defaultRuntimeState, normalizeRuntimeState, useDeviceStore } from '../../src/stores/device.js';

beforeEach(() => {
  setActivePinia(createPinia());
});

describe('runtime record normalisation', () => {
  it('normalises node entries and drops unusable ones', () => {
    const state = normalizeRuntimeState({
      servers: [
        { serverId: 'a', serverName: 'A' },
        { server_id: 5, server_name: 'B' },
        null,
        { server_id: 'c', server_name: 'C', last_updated: 123 },
        { server_id: 5, serverId: 'x', server_name: 'X' },
        { server_id: 'd', server_name: 'D', lastUpdated: '2026-01-01' },
        'text',
      ],
    });
    expect(state.servers).toEqual([
      { server_id: 'a', server_name: 'A' },
      { server_id: 'c', server_name: 'C' },
      { server_id: 'd', server_name: 'D', last_updated: '2026-01-01' },
    ]);
    expect('last_updated' in state.servers[1]).toBe(false);
  });

  it.each([
    ['missing', {}],
    ['not a list', { servers: { a: 1 } }],
  ])('empties the node list when servers is %s', (_, record) => {
    expect(normalizeRuntimeState(record).servers).toEqual([]);
  });

  it('puts absent and null fields back to their defaults, keeps present flags as given', () => {
    const state = normalizeRuntimeState({
      clientVersion: null,
      connectedIp: undefined,
      wexoDevices: null,
      isManualDisconnect: null,
      extra: 'kept',
    });
    expect(state.clientVersion).toBe('');
    expect(state.connectedIp).toBeNull();
    expect(state.wexoDevices).toEqual([]);
    expect(state.isManualDisconnect).toBeNull();
    expect(state.extra).toBe('kept');
  });

  it('replaces the whole state on every apply', () => {
    const store = useDeviceStore();
    store.applyRuntimeState({ isConnected: true, deviceName: 'n', connectedIp: '198.51.100.2' });
    expect(store.getConnectionStatus).toBe(true);
    store.applyRuntimeState({ deviceName: 'n' });
    expect(store.getConnectionStatus).toBe(false);
    expect(store.getConnectedIp).toBeNull();
  });

  it('keeps the state for a null record and resets it for a non-record', () => {
    const store = useDeviceStore();
    store.applyRuntimeState({ deviceName: 'n' });
    expect(() => store.applyRuntimeState(null)).toThrow();
    expect(store.getDeviceName).toBe('n');
    store.applyRuntimeState(5);
    expect(store.$state).toEqual(defaultRuntimeState());
  });
});

describe('sorted node list', () => {
  it('ranks primary, then backup, then the rest, each by name', () => {
    const store = useDeviceStore();
    store.applyRuntimeState({
      servers: [
        { server_id: '1', server_name: '华东备用节点' },
        { server_id: '2', server_name: 'Tokyo PRIMARY' },
        { server_id: '3', server_name: '普通' },
        { server_id: '4', server_name: 'b-node' },
        { server_id: '5', server_name: 'a-node' },
        { server_id: '6', server_name: '主节点 backup' },
        { server_id: '7', server_name: 'Backup 2' },
      ],
    });
    expect(store.getSortedServers.map((s) => s.server_id)).toEqual(['2', '6', '7', '1', '5', '4', '3']);
    expect(store.servers.map((s) => s.server_id)).toEqual(['1', '2', '3', '4', '5', '6', '7']);
  });

  it('keeps list order for equal names', () => {
    const store = useDeviceStore();
    store.applyRuntimeState({
      servers: [
        { server_id: 'x', server_name: 'same' },
        { server_id: 'y', server_name: 'same' },
      ],
    });
    expect(store.getSortedServers.map((s) => s.server_id)).toEqual(['x', 'y']);
  });
});

describe('hydrate', () => {
  it('applies the reply, and keeps the state when the call rejects or gives null', async () => {
    const store = useDeviceStore();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    window.hostAPI = { getAppRuntimeState: vi.fn().mockResolvedValue({ deviceName: 'dev' }) };
    await store.hydrate();
    expect(store.getDeviceName).toBe('dev');
    window.hostAPI.getAppRuntimeState.mockRejectedValueOnce('配置服务器：失败');
    await expect(store.hydrate()).resolves.toBeUndefined();
    window.hostAPI.getAppRuntimeState.mockResolvedValueOnce(null);
    await store.hydrate();
    expect(store.getDeviceName).toBe('dev');
    expect(error).toHaveBeenCalledWith('同步客户端运行状态失败:', '配置服务器：失败');
    error.mockRestore();
    delete window.hostAPI;
  });
});
