import { describe, expect, it } from 'vitest';
import { defaultSettings, readSetting, themeAttribute } from '../../src/services/settings.js';

describe('program settings', () => {
  it('defaults for an empty settings file', () => {
    expect(defaultSettings()).toEqual({
      theme: 'system',
      closeBehavior: 'tray',
      trayNotificationEnabled: true,
      connectionSuccessNotificationEnabled: true,
      connectionLostNotificationEnabled: true,
      autoConnectEnabled: false,
      silentStartEnabled: false,
      httpServerEnabled: true,
    });
  });

  it.each([
    ['theme', null, 'system'],
    ['theme', 'dark', 'dark'],
    ['theme', '', 'system'],
    ['theme', 1, 'system'],
    ['closeBehavior', 'exit', 'exit'],
    ['closeBehavior', true, 'tray'],
    ['closeBehavior', ['exit'], 'tray'],
    ['trayNotificationEnabled', false, false],
    ['trayNotificationEnabled', null, true],
    ['trayNotificationEnabled', 'false', true],
    ['trayNotificationEnabled', 0, true],
    ['autoConnectEnabled', true, true],
    ['autoConnectEnabled', 'true', false],
    ['autoConnectEnabled', 1, false],
    ['silentStartEnabled', {}, false],
    ['httpServerEnabled', false, false],
    ['httpServerEnabled', undefined, true],
  ])('%s stored as %j reads as %j', (key, stored, shown) => {
    expect(readSetting(key, stored)).toEqual(shown);
  });

  it.each([
    ['system', null],
    ['light', 'light'],
    ['dark', 'dark'],
    ['purple', null],
  ])('theme %s -> data-theme %j', (theme, attribute) => {
    expect(themeAttribute(theme)).toBe(attribute);
  });
});
