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

function ipv4Parts(host) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((p) => p <= 255) ? parts : null;
}

// This machine and the private, link-local and shared ranges a home or office network uses.
const LOCAL_RANGES = [
  [[127, 0, 0, 0], 8],
  [[10, 0, 0, 0], 8],
  [[172, 16, 0, 0], 12],
  [[192, 168, 0, 0], 16],
  [[169, 254, 0, 0], 16],
  [[100, 64, 0, 0], 10],
];

function inRange(parts, [net, prefix]) {
  const value = (p) => ((p[0] << 24) >>> 0) + (p[1] << 16) + (p[2] << 8) + p[3];
  const mask = prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0;
  return ((value(parts) & mask) >>> 0) === ((value(net) & mask) >>> 0);
}

/**
 * Where a web address points: "virtual" (a member's address, or the /24 of this device's own
 * virtual address), "local" (this machine or a private network), "outside" (any other IP
 * address) or "name" (a host name, which the page cannot place).
 */
export function endpointReach(endpoint, { ownIp = null, memberIps = [] } = {}) {
  let host;
  try {
    host = new URL(endpoint).hostname.replace(/^\[|\]$/g, '').toLowerCase();
  } catch {
    return 'outside';
  }
  if (host === 'localhost' || host === '::1') return 'local';
  const parts = ipv4Parts(host);
  if (!parts) return host.includes(':') ? 'outside' : 'name';
  if (memberIps.includes(host)) return 'virtual';
  const own = typeof ownIp === 'string' ? ipv4Parts(ownIp) : null;
  if (own && inRange(parts, [own, 24])) return 'virtual';
  if (LOCAL_RANGES.some((r) => inRange(parts, r))) return 'local';
  return 'outside';
}
