import { describe, expect, it, vi } from 'vitest';

// The bridge as the page sees it: its state and the handler the watcher registers.
const bridge = vi.hoisted(() => ({ state: 'open', handler: null }));
vi.mock('../../src/host/index.js', () => ({
  transportKind: () => 'browser',
  bridgeState: () => bridge.state,
  onBridgeState: (h) => {
    bridge.handler = h;
    return () => {};
  },
}));

const { useClientPresence, markInstallStarted } = await import('../../src/layout/clientPresence.js');

function move(next) {
  const before = bridge.state;
  bridge.state = next;
  bridge.handler(next, before);
}

describe('client presence', () => {
  it('covers a gone client, and refreshes after any reopening, short gaps included', () => {
    const onBack = vi.fn();
    const { gone, installStarted } = useClientPresence({ onBack });
    expect(gone.value).toBe(false);

    // A restart inside the few seconds before the cover: no cover, but the page asks afresh.
    markInstallStarted();
    move('closed');
    expect(gone.value).toBe(false);
    move('open');
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(installStarted.value).toBe(false);

    // A longer absence: covered, then lifted and refreshed.
    move('closed');
    move('gone');
    expect(gone.value).toBe(true);
    move('open');
    expect(gone.value).toBe(false);
    expect(onBack).toHaveBeenCalledTimes(2);
  });
});
