import { describe, expect, it } from 'vitest';
import { greetingFor } from '../../src/layout/greeting.js';
import { formatDuration, latencyText, versionText } from '../../src/views/connectedFormat.js';
import { nameAdjectives, nameNouns, randomDeviceName } from '../../src/views/login/deviceNames.js';

describe('header greeting', () => {
  it.each([
    [0, '，夜深了，早点休息'],
    [4, '，夜深了，早点休息'],
    [5, '，早上好'],
    [8, '，早上好'],
    [9, '，上午好'],
    [11, '，上午好'],
    [12, '，下午好'],
    [17, '，下午好'],
    [18, '，晚上好'],
    [23, '，晚上好'],
  ])('hour %i gives %s', (hour, text) => {
    expect(greetingFor(hour)).toBe(text);
  });
});

describe('connection details texts', () => {
  it.each([
    [{ hours: 0, minutes: 0, seconds: 0 }, '00:00:00'],
    [{ hours: 1, minutes: 2, seconds: 3 }, '01:02:03'],
    [{ hours: 123, minutes: 0, seconds: 0 }, '123:00:00'],
  ])('duration %j reads %s', (d, text) => {
    expect(formatDuration(d)).toBe(text);
  });

  it.each([
    ['37', '37ms'],
    ['9999', '检测中'],
    ['检测中', '检测中'],
  ])('latency %s reads %s', (latency, text) => {
    expect(latencyText(latency)).toBe(text);
  });

  it('shows the old-version mark for an empty version', () => {
    expect(versionText('')).toBe('<0.4.6-beta');
    expect(versionText('0.4.7-beta')).toBe('0.4.7-beta');
  });
});

describe('random device names', () => {
  it('joins one adjective and one noun into five characters', () => {
    for (let i = 0; i < 50; i++) {
      const name = randomDeviceName();
      expect([...name]).toHaveLength(5);
      expect(nameAdjectives).toContain(name.slice(0, 3));
      expect(nameNouns).toContain(name.slice(3));
    }
  });
});
