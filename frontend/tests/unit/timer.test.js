import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CountdownTimer, DurationTimer, IntervalTimer } from '../../src/utils/timer.js';

const T0 = new Date('2026-03-01T08:00:00Z').getTime();

beforeEach(() => {
  vi.useFakeTimers({
    now: T0,
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'],
  });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('CountdownTimer', () => {
  it('counts 30 s down from the wall clock and completes once', () => {
    const ticks = [];
    const onComplete = vi.fn();
    const timer = new CountdownTimer(30, (s) => ticks.push(s), onComplete);
    timer.start();
    expect(ticks).toEqual([]);
    vi.advanceTimersByTime(120);
    expect(ticks[0]).toBe(30);
    vi.advanceTimersByTime(20000);
    expect(ticks.at(-1)).toBe(10);
    vi.advanceTimersByTime(10000);
    expect(ticks.at(-1)).toBe(0);
    expect(ticks.filter((s) => s === 0)).toHaveLength(1);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(timer.isRunning).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('completes on its first tick for 0 s', () => {
    const onComplete = vi.fn();
    const ticks = [];
    new CountdownTimer(0, (s) => ticks.push(s), onComplete).start();
    vi.advanceTimersByTime(120);
    expect(ticks).toEqual([0]);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('reports the true time left after a clock jump, skipping values', () => {
    const ticks = [];
    const timer = new CountdownTimer(30, (s) => ticks.push(s), () => {});
    timer.start();
    vi.advanceTimersByTime(150);
    vi.setSystemTime(T0 + 25000);
    vi.advanceTimersByTime(150);
    expect(ticks.at(-1)).toBe(5);
    expect(ticks).not.toContain(15);
    timer.stop();
  });

  it('retries the zero check after onTick threw', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let thrown = false;
    const onComplete = vi.fn();
    const timer = new CountdownTimer(
      1,
      (s) => {
        if (s === 0 && !thrown) {
          thrown = true;
          throw new Error('boom');
        }
      },
      onComplete,
    );
    timer.start();
    vi.advanceTimersByTime(1150);
    expect(thrown).toBe(true);
    vi.advanceTimersByTime(200);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith('计时器回调执行失败:', expect.any(Error));
    error.mockRestore();
  });
});

describe('DurationTimer', () => {
  it('reports hours without a day limit', () => {
    const updates = [];
    const timer = new DurationTimer(T0 - 3725 * 1000, (d) => updates.push(d));
    timer.start();
    vi.advanceTimersByTime(120);
    expect(updates.at(-1)).toEqual({ hours: 1, minutes: 2, seconds: 5, totalSeconds: 3725 });
    vi.setSystemTime(T0 + 30 * 3600 * 1000);
    vi.advanceTimersByTime(120);
    expect(updates.at(-1).hours).toBe(31);
    timer.stop();
  });

  it('accepts an ISO text and moves its start while running', () => {
    const updates = [];
    const timer = new DurationTimer(new Date(T0 - 10000).toISOString(), (d) => updates.push(d));
    timer.start();
    vi.advanceTimersByTime(120);
    expect(updates.at(-1).totalSeconds).toBe(10);
    timer.updateStartTime(T0);
    vi.advanceTimersByTime(1000);
    expect(updates.at(-1).totalSeconds).toBe(1);
    expect(timer.isRunning).toBe(true);
    timer.stop();
  });
});

describe('IntervalTimer', () => {
  it('starts one backup interval however often start is called, and restarts cleanly', () => {
    const spy = vi.spyOn(globalThis, 'setInterval');
    const callback = vi.fn();
    const timer = new IntervalTimer(callback, 100);
    timer.start();
    timer.start();
    expect(spy).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    // Frames come every 16 ms, so a 100 ms tick lands on the first frame past its deadline.
    const ticked = callback.mock.calls.length;
    expect(ticked).toBeGreaterThanOrEqual(8);
    expect(ticked).toBeLessThanOrEqual(10);
    timer.stop();
    expect(timer.intervalId).toBeNull();
    expect(timer.animationFrameId).toBeNull();
    vi.advanceTimersByTime(1000);
    expect(callback.mock.calls.length).toBe(ticked);
    timer.start();
    vi.advanceTimersByTime(1000);
    expect(callback.mock.calls.length - ticked).toBeGreaterThanOrEqual(8);
    expect(callback.mock.calls.length - ticked).toBeLessThanOrEqual(10);
    timer.stop();
    spy.mockRestore();
  });

  it('keeps ticking from the backup interval when no animation frames come', () => {
    const callback = vi.fn();
    const raf = vi.spyOn(globalThis, 'requestAnimationFrame').mockImplementation(() => 1);
    const timer = new IntervalTimer(callback, 100);
    timer.start();
    vi.advanceTimersByTime(2000);
    // Without frames the backup fires once the last call is 1.5 intervals old: every 200 ms.
    expect(callback.mock.calls.length).toBe(10);
    timer.stop();
    raf.mockRestore();
  });

  it('can be stopped from inside its callback', () => {
    const timer = new IntervalTimer(() => timer.stop(), 100);
    timer.start();
    vi.advanceTimersByTime(500);
    expect(timer.isRunning).toBe(false);
    expect(timer.animationFrameId).toBeNull();
  });
});
