// On-screen clocks. Each value is computed from the wall clock, never by counting ticks, so late
// or skipped ticks cannot add up to drift. Ticks come from animation frames, which keep the shown
// second in step with the display; a plain interval timer backs them up while the window is
// hidden and the web view delivers no frames.

export class IntervalTimer {
  constructor(callback, interval = 1000) {
    this.callback = callback;
    this.interval = interval;
    this.startTime = null;
    this.isRunning = false;
    this.intervalId = null;
    this.animationFrameId = null;
    this.lastCallTime = 0;
  }

  start() {
    if (this.isRunning) return;
    this.isRunning = true;
    this.startTime = Date.now();
    this.lastCallTime = this.startTime;
    this.scheduleNext();
    this.startBackupTimer();
  }

  stop() {
    this.isRunning = false;
    this.startTime = null;
    if (this.intervalId !== null) {
      clearInterval(this.intervalId);
      this.intervalId = null;
    }
    if (this.animationFrameId !== null) {
      cancelAnimationFrame(this.animationFrameId);
      this.animationFrameId = null;
    }
  }

  scheduleNext() {
    if (!this.isRunning) return;
    const now = Date.now();
    if (now - this.lastCallTime >= this.interval) {
      this.executeCallback();
      this.lastCallTime = now;
    }
    if (!this.isRunning) return;
    const deadline = this.lastCallTime + this.interval;
    const id = requestAnimationFrame(() => {
      // A stop (and perhaps a new start) since this request leaves the frame to the new chain.
      if (this.animationFrameId !== id) return;
      this.animationFrameId = null;
      if (Date.now() >= deadline) {
        this.executeCallback();
        this.lastCallTime = Date.now();
      }
      this.scheduleNext();
    });
    this.animationFrameId = id;
  }

  startBackupTimer() {
    this.intervalId = setInterval(() => {
      if (!this.isRunning) return;
      const now = Date.now();
      if (now - this.lastCallTime >= 1.5 * this.interval) {
        this.executeCallback();
        this.lastCallTime = now;
      }
    }, this.interval);
  }

  executeCallback() {
    try {
      this.callback();
    } catch (err) {
      console.error('计时器回调执行失败:', err);
    }
  }
}

/** Whole seconds left of a countdown; stops itself at 0 and then calls onComplete once. */
export class CountdownTimer extends IntervalTimer {
  constructor(duration, onTick, onComplete) {
    super(() => this.tick(), 100);
    this.duration = duration;
    this.onTick = onTick;
    this.onComplete = onComplete;
  }

  tick() {
    const start = this.startTime ?? Date.now();
    const elapsed = Math.floor((Date.now() - start) / 1000);
    const left = Math.max(0, this.duration - elapsed);
    this.onTick(left);
    if (left <= 0) {
      this.stop();
      this.onComplete();
    }
  }
}

function toMillis(startTime) {
  if (startTime instanceof Date) return startTime.getTime();
  if (typeof startTime === 'string') return new Date(startTime).getTime();
  return Number(startTime);
}

/** Hours, minutes and seconds since a start time; never stops by itself. */
export class DurationTimer extends IntervalTimer {
  constructor(startTime, onUpdate) {
    super(() => this.onUpdate(this.calculateDuration()), 100);
    this.baseTime = toMillis(startTime);
    this.onUpdate = onUpdate;
  }

  calculateDuration() {
    const t = Math.floor((Date.now() - this.baseTime) / 1000);
    return {
      hours: Math.floor(t / 3600),
      minutes: Math.floor((t % 3600) / 60),
      seconds: t % 60,
      totalSeconds: t,
    };
  }

  updateStartTime(startTime) {
    this.baseTime = toMillis(startTime);
  }
}
