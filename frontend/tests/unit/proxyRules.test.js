import { describe, expect, it } from 'vitest';
import {
  formatOutletTime,
  normalizePresetIds,
  outletFromService,
  outletsOf,
  protocolLabel,
  proxyStatusText,
} from '../../src/services/proxy.js';

describe('normalizePresetIds', () => {
  it.each([
    [[], []],
    [null, []],
    [['epic-non-download', 'steam-non-download'], ['steam-non-download', 'epic-non-download']],
    [[' epic-non-download ', 'epic-non-download', ''], ['epic-non-download']],
    [['unknown', 'steam-non-download', 'unknown'], ['steam-non-download']],
    [['  ', 42, null], []],
  ])('%j -> %j', (ids, normal) => {
    expect(normalizePresetIds(ids)).toEqual(normal);
  });
});

const service = (proxy, extra = {}) => ({
  serverId: 'n1',
  serverName: 'node',
  publisherDeviceName: '[service] box',
  publisherZulIp: '198.51.100.9',
  serviceId: 'socks',
  serviceName: 'SOCKS',
  description: '',
  accessMode: 'proxy',
  endpoints: [],
  ...(proxy === undefined ? {} : { proxy }),
  updatedAt: 1700000000000,
  ...extra,
});
const proxy = (over = {}) => ({ protocol: 'socks5', host: '198.51.100.9', port: 1080, tcp: true, udp: false, ...over });

describe('outletFromService', () => {
  it.each([
    ['no proxy metadata', undefined, null],
    ['tcp false', proxy({ tcp: false }), null],
    ['port 0', proxy({ port: 0 }), null],
    ['empty host', proxy({ host: '' }), null],
    // The back end trims the host and takes a blank one as offline: so does the page.
    ['blank host', proxy({ host: '   ' }), null],
    ['padded host', proxy({ host: ' 198.51.100.9 ' }), '198.51.100.9'],
    ['plain', proxy(), '198.51.100.9'],
  ])('%s', (_, metadata, host) => {
    const outlet = outletFromService(service(metadata));
    if (host === null) expect(outlet).toBeNull();
    else
      expect(outlet).toEqual({
        id: 'n1|[service] box|socks',
        publisherDeviceName: '[service] box',
        updatedAt: 1700000000000,
        protocol: 'socks5',
        host,
        port: 1080,
      });
  });

  it('keeps the catalogue order and skips the rest', () => {
    const list = outletsOf([
      service(proxy(), { serviceId: 'b' }),
      service(undefined, { serviceId: 'x' }),
      service(proxy({ protocol: 'mixed' }), { serviceId: 'a' }),
    ]);
    expect(list.map((o) => o.id)).toEqual(['n1|[service] box|b', 'n1|[service] box|a']);
    expect(outletsOf(null)).toEqual([]);
  });
});

describe('formatOutletTime', () => {
  it.each([
    [null, 'UTC', '等待刷新'],
    [0, 'UTC', '等待刷新'],
    [Date.UTC(2026, 3, 1, 16, 0, 5), 'Asia/Shanghai', '04/02 00:00:05'],
    [Date.UTC(2026, 0, 9, 8, 7, 6), 'UTC', '01/09 08:07:06'],
  ])('%s in %s -> %s', (value, zone, text) => {
    expect(formatOutletTime(value, zone)).toBe(text);
  });
});

describe('labels', () => {
  it.each([
    ['mixed', 'HTTP/SOCKS5'],
    ['http', 'HTTP'],
    ['socks5', 'SOCKS5'],
    ['socks4', 'SOCKS4'],
  ])('protocol %s -> %s', (p, label) => expect(protocolLabel(p)).toBe(label));

  it.each([
    [{ status: 'stopped' }, '代理未启动'],
    [{ status: 'starting' }, '正在启动代理'],
    [{ status: 'running' }, '代理运行中'],
    [{ status: 'running', activeOutlet: { publisherDeviceName: '[service]' } }, '代理运行中，Olvesta'],
    [{ status: 'running', activeOutlet: { publisherDeviceName: '书房' } }, '代理运行中，书房'],
    [{ status: 'waitingForOutlet' }, '正在等待可用代理出口'],
    [{ status: 'error' }, '代理启动失败'],
    [{ status: 'other' }, ''],
  ])('status %j -> %s', (runtime, text) => expect(proxyStatusText(runtime)).toBe(text));
});
