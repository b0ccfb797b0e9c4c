// A desktop notification that its settings key can switch off; a key never stored counts as on.
export async function notifyIfEnabled(settingKey, title, body) {
  try {
    const enabled = await window.hostAPI.settingsStore.get(settingKey);
    if (enabled !== false) await window.hostAPI.showNotification(title, body);
  } catch (err) {
    console.error('发送通知失败:', err);
  }
}
