import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  RECOVERY_FIRST_DELAY_MS,
  RECOVERY_MAX_DELAY_MS,
  createNodeRecovery,
  recoveryDelay,
} from '../../src/layout/reconnectWatcher.js';

const quiet = { info() {}, warn() {}, error() {}, debug() {} };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('recoveryDelay', () => {
  it.each([
    // attempt, random, expected ms
    [0, 0.5, 2000],
    [1, 0.5, 4000],
    [2, 0.5, 8000],
    [3, 0.5, 9000],
    [30, 0.5, 9000],
    [0, 0, 1600],
    [0, 0.999999, 2400],
    [2, 0, 6400],
    [2, 0.999999, 9600],
    // At the cap the draw still spreads the tries, below 10 s only.
    [3, 0, 8000],
    [3, 0.999999, 10000],
    [1000, 0.999999, 10000],
    [-1, 0.5, 2000],
  ])('attempt %i with random %f waits %i ms', (attempt, random, expected) => {
    expect(recoveryDelay(attempt, () => random)).toBe(expected);
  });

  it('stays within 80 % of 2 s and 10 s for any draw, and never shrinks as the tries fail', () => {
    expect(RECOVERY_FIRST_DELAY_MS).toBe(2000);
    expect(RECOVERY_MAX_DELAY_MS).toBe(10000);
    for (const r of [0, 0.13, 0.5, 0.77, 0.9999]) {
      let previous = 0;
      for (let attempt = 0; attempt < 12; attempt += 1) {
        const d = recoveryDelay(attempt, () => r);
        expect(d).toBeGreaterThanOrEqual(RECOVERY_FIRST_DELAY_MS * 0.8);
        expect(d).toBeLessThanOrEqual(RECOVERY_MAX_DELAY_MS);
        expect(d).toBeGreaterThanOrEqual(previous);
        previous = d;
      }
    }
  });
});

// A connect whose replies the test hands out one by one.
function scriptedConnect() {
  const pending = [];
  const tryConnect = vi.fn(
    (name) =>
      new Promise((resolve) => {
        pending.push({ name, resolve });
      }),
  );
  const answer = async (reply) => {
    const next = pending.shift();
    if (!next) throw new Error('no try is out');
    next.resolve(reply);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { tryConnect, answer, pending };
}

function makeRecovery(overrides = {}) {
  const connect = scriptedConnect();
  const onHealed = vi.fn();
  const onLateSuccess = vi.fn();
  const recovery = createNodeRecovery({
    tryConnect: connect.tryConnect,
    onHealed,
    onLateSuccess,
    random: () => 0.5,
    log: quiet,
    ...overrides,
  });
  return { recovery, connect, onHealed, onLateSuccess };
}

describe('createNodeRecovery', () => {
  it('tries the node with growing waits until a try succeeds, then stops', async () => {
    const { recovery, connect, onHealed } = makeRecovery();
    recovery.start('Alpha');
    expect(recovery.active).toBe(true);
    expect(recovery.state.name).toBe('Alpha');

    const waits = [2000, 4000, 8000, 9000, 9000, 9000];
    for (const wait of waits) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(connect.pending).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(connect.pending).toHaveLength(1);
      expect(recovery.trying).toBe(true);
      await connect.answer({ success: false, error: '内核连接服务器超时' });
      expect(recovery.trying).toBe(false);
    }
    expect(connect.tryConnect).toHaveBeenCalledTimes(waits.length);
    expect(connect.tryConnect.mock.calls.every(([name]) => name === 'Alpha')).toBe(true);

    await vi.advanceTimersByTimeAsync(9000);
    await connect.answer({ success: true, serverName: 'Alpha' });
    expect(onHealed).toHaveBeenCalledTimes(1);
    expect(onHealed).toHaveBeenCalledWith({ success: true, serverName: 'Alpha' }, 'Alpha');
    expect(recovery.active).toBe(false);
    expect(recovery.state.name).toBe(null);

    await vi.advanceTimersByTimeAsync(10 * 60000);
    expect(connect.tryConnect).toHaveBeenCalledTimes(waits.length + 1);
  });

  it('a try that throws counts as a failed try and the next one follows', async () => {
    const tryConnect = vi.fn().mockRejectedValueOnce(new Error('ipc gone')).mockResolvedValue({ success: true });
    const { recovery, onHealed } = makeRecovery({ tryConnect });
    recovery.start('Alpha');
    await vi.advanceTimersByTimeAsync(2000);
    expect(tryConnect).toHaveBeenCalledTimes(1);
    expect(onHealed).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(4000);
    expect(tryConnect).toHaveBeenCalledTimes(2);
    expect(onHealed).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['before the first try', 1000],
    ['between tries', 2000 + 3000],
  ])('cancelled %s, no try follows', async (_label, at) => {
    const { recovery, connect } = makeRecovery();
    recovery.start('Alpha');
    await vi.advanceTimersByTimeAsync(Math.min(at, 2000));
    if (connect.pending.length) await connect.answer({ success: false });
    await vi.advanceTimersByTimeAsync(at - Math.min(at, 2000));
    const before = connect.tryConnect.mock.calls.length;
    recovery.cancel('user');
    expect(recovery.active).toBe(false);
    await vi.advanceTimersByTimeAsync(5 * 60000);
    expect(connect.tryConnect).toHaveBeenCalledTimes(before);
  });

  it.each([
    // reason, reply of the try that was out, late success handled
    ['user', { success: true }, 1],
    ['user', { success: false }, 0],
    ['elsewhere', { success: true }, 0],
    ['manual', { success: true }, 0],
  ])('cancel (%s) while a try is out: late %o is stopped %i times, nothing healed', async (reason, reply, late) => {
    const { recovery, connect, onHealed, onLateSuccess } = makeRecovery();
    recovery.start('Alpha');
    await vi.advanceTimersByTimeAsync(2000);
    expect(connect.pending).toHaveLength(1);
    recovery.cancel(reason);
    await connect.answer(reply);
    expect(onHealed).not.toHaveBeenCalled();
    expect(onLateSuccess).toHaveBeenCalledTimes(late);
    await vi.advanceTimersByTimeAsync(5 * 60000);
    expect(connect.tryConnect).toHaveBeenCalledTimes(1);
  });

  it('a new start replaces the node waited for and begins again at 2 s', async () => {
    const { recovery, connect } = makeRecovery();
    recovery.start('Alpha');
    await vi.advanceTimersByTimeAsync(2000);
    await connect.answer({ success: false });
    await vi.advanceTimersByTimeAsync(4000);
    await connect.answer({ success: false });
    recovery.start('Beta');
    await vi.advanceTimersByTimeAsync(1999);
    expect(connect.tryConnect).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(connect.tryConnect.mock.calls.map(([n]) => n)).toEqual(['Alpha', 'Alpha', 'Beta']);
  });

  it('a start without a name starts nothing', async () => {
    const { recovery, connect } = makeRecovery();
    for (const name of ['', null, undefined]) {
      recovery.start(name);
      expect(recovery.active).toBe(false);
    }
    await vi.advanceTimersByTimeAsync(5 * 60000);
    expect(connect.tryConnect).not.toHaveBeenCalled();
  });
});
