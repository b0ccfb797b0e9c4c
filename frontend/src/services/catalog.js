// The service catalogue as the pages show it: publisher names, groups by publisher, labels and
// times. Pure functions of their arguments; the pages hold no other copy of these rules.

const SERVICE_TAG = /\[\s*service\s*\]/gi;
const ZH = new Intl.Collator('zh-CN');

/** The display form of a publishing device's name, without its "[service]" tags. */
export function publisherDisplayName(deviceName) {
  const text = String(deviceName ?? '')
    .replace(SERVICE_TAG, '')
    .replace(/\s{2,}/g, ' ')
    .trim();
  return text === '' ? 'Olvesta' : text;
}

export const groupKeyOf = (item) => `${item.serverId}:${item.publisherDeviceName}:${item.publisherZulIp}`;
export const serviceKeyOf = (item) => `${item.serverId}:${item.publisherDeviceName}:${item.serviceId}`;

/**
 * Services grouped by publisher (node, device name and address), services and groups each in
 * zh-CN order. Both sorts are stable, so equal names keep the catalogue's order.
 */
export function groupServices(items) {
  const groups = new Map();
  for (const item of Array.isArray(items) ? items : []) {
    const key = groupKeyOf(item);
    let group = groups.get(key);
    if (!group) {
      group = {
        key,
        displayName: publisherDisplayName(item.publisherDeviceName),
        publisherZulIp: item.publisherZulIp,
        services: [],
      };
      groups.set(key, group);
    }
    group.services.push(item);
  }
  const list = [...groups.values()];
  for (const g of list) g.services.sort((a, b) => ZH.compare(String(a.serviceName ?? ''), String(b.serviceName ?? '')));
  return list.sort((a, b) => ZH.compare(a.displayName, b.displayName));
}

const ACCESS_MODE_LABELS = {
  http: 'HTTP',
  https: 'HTTPS',
  ssh: 'SSH',
  tcp: 'TCP',
  udp: 'UDP',
  proxy: '代理',
  custom: '自定义',
};

export function accessModeLabel(mode) {
  const text = String(mode ?? '');
  return Object.hasOwn(ACCESS_MODE_LABELS, text) ? ACCESS_MODE_LABELS[text] : text.toUpperCase();
}

/**
 * Whether an endpoint is opened with the system's handler rather than copied: only web
 * services, and only when the endpoint is an absolute http(s) address, so that a peer cannot
 * make the page hand the system a file path or another scheme to open.
 */
export function isOpenableEndpoint(item, endpoint) {
  if (item?.accessMode !== 'http' && item?.accessMode !== 'https') return false;
  if (typeof endpoint !== 'string' || !/^https?:\/\//i.test(endpoint)) return false;
  try {
    const url = new URL(endpoint);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

function formatter(options, timeZone) {
  return new Intl.DateTimeFormat('zh-CN', { ...options, hourCycle: 'h23', ...(timeZone ? { timeZone } : {}) });
}

const TIME = { hour: '2-digit', minute: '2-digit', second: '2-digit' };

/** YYYY/MM/DD hh:mm:ss in the computer's zone (or the one given), or "等待首次刷新". */
export function formatCatalogTime(value, timeZone) {
  if (value === null || value === undefined || value === 0) return '等待首次刷新';
  return formatter({ year: 'numeric', month: '2-digit', day: '2-digit', ...TIME }, timeZone).format(new Date(value));
}
