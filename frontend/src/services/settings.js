// The eight program settings the settings page owns: key, default and how a stored value is
// read. A value of the wrong type reads as the default, and reading never writes anything back.

export const THEMES = ['system', 'light', 'dark'];

export const programSettings = [
  { key: 'theme', type: 'text', default: 'system' },
  { key: 'closeBehavior', type: 'text', default: 'tray' },
  { key: 'trayNotificationEnabled', type: 'boolean', default: true },
  { key: 'connectionSuccessNotificationEnabled', type: 'boolean', default: true },
  { key: 'connectionLostNotificationEnabled', type: 'boolean', default: true },
  { key: 'autoConnectEnabled', type: 'boolean', default: false },
  { key: 'silentStartEnabled', type: 'boolean', default: false },
  { key: 'httpServerEnabled', type: 'boolean', default: true },
];

export function defaultSettings() {
  return Object.fromEntries(programSettings.map((s) => [s.key, s.default]));
}

/** The value a control shows for what the store holds (null when the key was never stored). */
export function readSetting(key, stored) {
  const setting = programSettings.find((s) => s.key === key);
  if (!setting) return stored;
  if (setting.type === 'text') return typeof stored === 'string' && stored !== '' ? stored : setting.default;
  return typeof stored === 'boolean' ? stored : setting.default;
}

/** What the page's root element gets for a theme: the attribute value, or null to remove it. */
export function themeAttribute(theme) {
  return theme === 'light' || theme === 'dark' ? theme : null;
}
