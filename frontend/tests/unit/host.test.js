import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The host module picks its transport once, when it is first used, so each case loads it anew.
async function loadHost() {
  vi.resetModules();
  return import('../../src/host/index.js');
}

afterEach(() => {
  delete window.webkit;
  delete window.__ZUL_BRIDGE__;
  vi.unstubAllGlobals();
});

describe('desktop transport', () => {
  let sent;
  beforeEach(() => {
    sent = [];
    window.webkit = { messageHandlers: { zul: { postMessage: (text) => sent.push(JSON.parse(text)) } } };
  });

  const reply = (message) => window.__ZUL_BRIDGE__.receive(JSON.stringify(message));

  it('sends numbered calls and settles each by its id', async () => {
    const host = await loadHost();
    expect(host.transportKind()).toBe('desktop');
    const a = host.invoke('store_get', { key: 'theme' });
    const b = host.invoke('stop_wexo');
    expect(sent).toEqual([
      { id: sent[0].id, cmd: 'store_get', args: { key: 'theme' } },
      { id: sent[1].id, cmd: 'stop_wexo', args: {} },
    ]);
    expect(sent[0].id).not.toBe(sent[1].id);
    reply({ id: sent[1].id, ok: false, error: '没有正在运行的内核' });
    reply({ id: sent[0].id, ok: true, value: 'dark' });
    await expect(a).resolves.toBe('dark');
    await expect(b).rejects.toBe('没有正在运行的内核');
  });

  it('leaves out argument keys the caller did not give', async () => {
    const host = await loadHost();
    host.invoke('config_get_latest_version', { platform: undefined });
    expect(JSON.stringify(sent[0].args)).toBe('{}');
  });

  it('hands events to their own listeners only, until unsubscribed', async () => {
    const host = await loadHost();
    const seen = [];
    const off = await host.listen('wexo-state-updated', (e) => seen.push(e));
    await host.listen('other', () => seen.push('wrong'));
    reply({ event: 'wexo-state-updated', payload: { status: 'connected' } });
    off();
    reply({ event: 'wexo-state-updated', payload: { status: 'connecting' } });
    expect(seen).toEqual([{ event: 'wexo-state-updated', payload: { status: 'connected' } }]);
  });

  it('ignores unreadable and unknown messages', async () => {
    const host = await loadHost();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    window.__ZUL_BRIDGE__.receive('not json');
    reply({ id: 999, ok: true, value: 1 });
    expect(host.transportKind()).toBe('desktop');
    warn.mockRestore();
  });

  it('minimises through the window command', async () => {
    const host = await loadHost();
    const done = host.getCurrentWindow().minimize();
    expect(sent[0]).toMatchObject({ cmd: 'window|minimize' });
    reply({ id: sent[0].id, ok: true, value: null });
    await expect(done).resolves.toBeUndefined();
  });
});

describe('browser transport', () => {
  class FakeSocket {
    static OPEN = 1;
    static made = [];
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      FakeSocket.made.push(this);
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    open() {
      this.readyState = 1;
      this.onopen?.();
    }
    close() {
      this.readyState = 3;
      this.onclose?.();
    }
  }

  beforeEach(() => {
    FakeSocket.made = [];
    vi.stubGlobal('WebSocket', FakeSocket);
    window.history.replaceState(null, '', '/?token=t%2B1#/initialize');
  });

  it('queues calls until the socket opens, on the page host with the token', async () => {
    const host = await loadHost();
    expect(host.transportKind()).toBe('browser');
    const call = host.invoke('get_machine_code');
    const socket = FakeSocket.made[0];
    expect(socket.url).toBe(`ws://${window.location.host}/bridge?token=t%2B1`);
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(socket.sent[0]).toMatchObject({ cmd: 'get_machine_code', args: {} });
    socket.onmessage({ data: JSON.stringify({ id: socket.sent[0].id, ok: true, value: 'abc' }) });
    await expect(call).resolves.toBe('abc');
  });

  it('rejects pending calls when the socket closes, and opens a new one for the next call', async () => {
    const host = await loadHost();
    const call = host.invoke('connect_to_server', { request: {} });
    FakeSocket.made[0].open();
    FakeSocket.made[0].close();
    await expect(call).rejects.toBeInstanceOf(Error);
    host.invoke('stop_wexo');
    expect(FakeSocket.made).toHaveLength(2);
  });

  it('reopens a closed bridge, calls it gone only after a few seconds, and open again once back', async () => {
    vi.useFakeTimers();
    try {
      const host = await loadHost();
      const states = [];
      host.onBridgeState((next, before) => states.push(`${before}>${next}`));
      FakeSocket.made[0].open();
      FakeSocket.made[0].close();
      expect(host.bridgeState()).toBe('closed');
      // Reopened after a second; the attempt fails (the client is gone).
      vi.advanceTimersByTime(1000);
      expect(FakeSocket.made).toHaveLength(2);
      FakeSocket.made[1].close();
      vi.advanceTimersByTime(1000);
      FakeSocket.made[2].close();
      vi.advanceTimersByTime(host.GONE_AFTER_MS - 2001);
      expect(host.bridgeState()).toBe('closed');
      vi.advanceTimersByTime(1);
      expect(host.bridgeState()).toBe('gone');
      // Still tried, every few seconds, for as long as the page is open.
      const tries = FakeSocket.made.length;
      for (let i = 0; i < 4; i++) {
        for (const s of FakeSocket.made) if (s.readyState === 0) s.close();
        vi.advanceTimersByTime(3000);
      }
      expect(FakeSocket.made.length - tries).toBeGreaterThanOrEqual(3);
      expect(FakeSocket.made.length - tries).toBeLessThanOrEqual(5);
      // Back on the same address.
      FakeSocket.made.at(-1).open();
      expect(host.bridgeState()).toBe('open');
      expect(states).toEqual(['open>closed', 'closed>gone', 'gone>open']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a gap shorter than a few seconds is never called gone', async () => {
    vi.useFakeTimers();
    try {
      const host = await loadHost();
      const states = [];
      host.onBridgeState((next) => states.push(next));
      FakeSocket.made[0].open();
      FakeSocket.made[0].close();
      vi.advanceTimersByTime(1000);
      FakeSocket.made[1].open();
      vi.advanceTimersByTime(10000);
      expect(states).toEqual(['closed', 'open']);
      expect(FakeSocket.made).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('opens the socket for a listener so events can arrive', async () => {
    const host = await loadHost();
    const seen = [];
    await host.listen('app-runtime-state-updated', (e) => seen.push(e.payload));
    const socket = FakeSocket.made[0];
    socket.open();
    socket.onmessage({ data: JSON.stringify({ event: 'app-runtime-state-updated', payload: { deviceName: 'x' } }) });
    expect(seen).toEqual([{ deviceName: 'x' }]);
  });
});

describe('without a native side', () => {
  it('rejects every call with an Error', async () => {
    window.history.replaceState(null, '', '/');
    const host = await loadHost();
    expect(host.transportKind()).toBeNull();
    await expect(host.invoke('get_machine_code')).rejects.toBeInstanceOf(Error);
  });
});
