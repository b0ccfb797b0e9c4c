// The proxy page's rules: presets, outlets built from the catalogue, labels and times. Pure
// functions of their arguments.

import { publisherDisplayName } from './catalog.js';

export const proxyPresets = [
  {
    id: 'steam-non-download',
    name: 'Steam 非下载',
    description:
      '代理 Steam 商店、社区、创意工坊、登录、好友/聊天、图片、视频和用户内容，下载、Depot 与内容服务器保持直连。',
  },
  {
    id: 'epic-non-download',
    name: 'Epic 非下载',
    description:
      '代理 Epic 商店、账号登录、启动器服务、好友、库存、订单、静态资源和验证码相关访问，游戏与启动器下载 CDN 保持直连。',
  },
];

/** Known preset ids among the given ones, trimmed, each once, in the table's order. */
export function normalizePresetIds(ids) {
  const given = new Set(
    (Array.isArray(ids) ? ids : [])
      .filter((id) => typeof id === 'string')
      .map((id) => id.trim())
      .filter((id) => id !== ''),
  );
  return proxyPresets.filter((p) => given.has(p.id)).map((p) => p.id);
}

/**
 * The outlet a published service offers, or null. The host is trimmed as the back end trims
 * it, so the page never lists an outlet that the back end would refuse as offline.
 */
export function outletFromService(item) {
  const proxy = item?.proxy;
  if (!proxy || proxy.tcp !== true) return null;
  const host = typeof proxy.host === 'string' ? proxy.host.trim() : '';
  if (host === '' || !proxy.port) return null;
  return {
    id: `${item.serverId}|${item.publisherDeviceName}|${item.serviceId}`,
    publisherDeviceName: item.publisherDeviceName,
    updatedAt: item.updatedAt,
    protocol: proxy.protocol,
    host,
    port: proxy.port,
  };
}

export function outletsOf(services) {
  return (Array.isArray(services) ? services : []).map(outletFromService).filter((o) => o !== null);
}

/** MM/DD hh:mm:ss in the computer's zone (or the one given), or "等待刷新". */
export function formatOutletTime(value, timeZone) {
  if (value === null || value === undefined || value === 0) return '等待刷新';
  return new Intl.DateTimeFormat('zh-CN', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
    ...(timeZone ? { timeZone } : {}),
  }).format(new Date(value));
}

export function protocolLabel(protocol) {
  if (protocol === 'mixed') return 'HTTP/SOCKS5';
  if (protocol === 'http') return 'HTTP';
  if (protocol === 'socks5') return 'SOCKS5';
  return String(protocol ?? '').toUpperCase();
}

export function proxyStatusText(runtime) {
  switch (runtime?.status) {
    case 'stopped':
      return '代理未启动';
    case 'starting':
      return '正在启动代理';
    case 'running':
      return runtime.activeOutlet
        ? `代理运行中，${publisherDisplayName(runtime.activeOutlet.publisherDeviceName)}`
        : '代理运行中';
    case 'waitingForOutlet':
      return '正在等待可用代理出口';
    case 'error':
      return '代理启动失败';
    default:
      return '';
  }
}
