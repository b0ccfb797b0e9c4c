const pad = (n) => String(n).padStart(2, '0');

export function formatDuration(d) {
  return `${pad(d.hours)}:${pad(d.minutes)}:${pad(d.seconds)}`;
}

export function latencyText(latency) {
  return latency === '检测中' || latency === '9999' ? '检测中' : `${latency}ms`;
}

export function versionText(version) {
  return version ? version : '<0.4.6-beta';
}
