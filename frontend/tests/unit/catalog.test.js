import { describe, expect, it } from 'vitest';
import {
  endpointReach,
  accessModeLabel,
  formatCatalogTime,
  groupServices,
  isOpenableEndpoint,
  publisherDisplayName,
} from '../../src/services/catalog.js';

describe('publisherDisplayName', () => {
  it.each([
    ['  [ SERVICE ]  ', 'Olvesta'],
    ['[service]', 'Olvesta'],
    ['', 'Olvesta'],
    [null, 'Olvesta'],
    ['[service]  Web   Box', 'Web Box'],
    ['Box [Service] [ service ]', 'Box'],
    ['[services] Box', '[services] Box'],
    ['书房\t电脑', '书房\t电脑'],
    ['书房 \t 电脑', '书房 电脑'],
    ['<b>Eve</b>', '<b>Eve</b>'],
  ])('%j -> %j', (name, shown) => {
    expect(publisherDisplayName(name)).toBe(shown);
  });
});

const item = (serverId, device, ip, serviceId, serviceName) => ({
  serverId,
  serverName: `node ${serverId}`,
  publisherDeviceName: device,
  publisherZulIp: ip,
  serviceId,
  serviceName,
  description: '',
  accessMode: 'http',
  endpoints: [],
  updatedAt: 1,
});

describe('groupServices', () => {
  it('groups by node, device name and address, in zh-CN order with stable ties', () => {
    const items = [
      item('n1', '[service] 张三', '198.51.100.2', 's1', '文件'),
      item('n1', 'Alpha', '198.51.100.3', 's2', 'web'),
      item('n1', '张三', '198.51.100.4', 's3', '相册'),
      item('n1', '[service] 张三', '198.51.100.2', 's4', '博客'),
      item('n2', 'Alpha', '198.51.100.3', 's5', 'ssh'),
      item('n1', '[service] 张三', '198.51.100.2', 's6', '博客'),
    ];
    const groups = groupServices(items);
    expect(groups.map((g) => [g.key, g.displayName, g.publisherZulIp])).toEqual([
      // zh-CN puts Han (by pinyin) before Latin; equal names keep their first services' order.
      ['n1:[service] 张三:198.51.100.2', '张三', '198.51.100.2'],
      ['n1:张三:198.51.100.4', '张三', '198.51.100.4'],
      ['n1:Alpha:198.51.100.3', 'Alpha', '198.51.100.3'],
      ['n2:Alpha:198.51.100.3', 'Alpha', '198.51.100.3'],
    ]);
    // 博客 (bó) before 文件 (wén); the two 博客 keep their catalogue order.
    expect(groups[0].services.map((s) => s.serviceId)).toEqual(['s4', 's6', 's1']);
  });

  it('takes null or absent lists as empty', () => {
    expect(groupServices(null)).toEqual([]);
    expect(groupServices(undefined)).toEqual([]);
  });
});

describe('accessModeLabel', () => {
  it.each([
    ['http', 'HTTP'],
    ['https', 'HTTPS'],
    ['ssh', 'SSH'],
    ['tcp', 'TCP'],
    ['udp', 'UDP'],
    ['proxy', '代理'],
    ['custom', '自定义'],
    ['HTTP', 'HTTP'],
    ['ftp', 'FTP'],
    ['Proxy', 'PROXY'],
    ['toString', 'TOSTRING'],
  ])('%s -> %s', (mode, label) => {
    expect(accessModeLabel(mode)).toBe(label);
  });
});

describe('isOpenableEndpoint', () => {
  it.each([
    ['http', 'http://198.51.100.2:8080/', true],
    ['https', 'HTTPS://box.example/path?q=1', true],
    ['http', '198.51.100.2:8080', false],
    ['http', 'file:///etc/passwd', false],
    ['https', 'javascript:alert(1)', false],
    ['http', 'http://', false],
    ['http', ' http://198.51.100.2/', false],
    ['HTTP', 'http://198.51.100.2/', false],
    ['ssh', 'http://198.51.100.2/', false],
    ['tcp', 'ssh://198.51.100.2', false],
  ])('%s %s -> %s', (accessMode, endpoint, openable) => {
    expect(isOpenableEndpoint({ accessMode }, endpoint)).toBe(openable);
  });
});

describe('formatCatalogTime', () => {
  it.each([
    [null, 'Asia/Shanghai', '等待首次刷新'],
    [undefined, 'Asia/Shanghai', '等待首次刷新'],
    [0, 'Asia/Shanghai', '等待首次刷新'],
    [Date.UTC(2026, 3, 1, 2, 0, 5), 'Asia/Shanghai', '2026/04/01 10:00:05'],
    [Date.UTC(2026, 3, 1, 16, 0, 0), 'Asia/Shanghai', '2026/04/02 00:00:00'],
    [Date.UTC(2026, 11, 31, 23, 59, 59), 'UTC', '2026/12/31 23:59:59'],
    [Date.UTC(1999, 0, 2, 3, 4, 5), 'UTC', '1999/01/02 03:04:05'],
  ])('%s in %s -> %s', (value, zone, text) => {
    expect(formatCatalogTime(value, zone)).toBe(text);
  });
});

describe('endpointReach', () => {
  const near = { ownIp: '172.23.0.5', memberIps: ['198.51.100.20'] };
  it.each([
    ['http://172.23.0.9:8080/', 'virtual'],
    ['http://198.51.100.20/', 'virtual'],
    ['http://172.23.1.9/', 'local'],
    ['http://127.0.0.1:3000/', 'local'],
    ['http://localhost/', 'local'],
    ['http://[::1]:8080/', 'local'],
    ['http://192.168.1.10/', 'local'],
    ['http://10.1.2.3/', 'local'],
    ['http://169.254.0.1/', 'local'],
    ['http://203.0.113.9/', 'outside'],
    ['http://198.51.100.21/', 'outside'],
    ['http://172.32.0.1/', 'outside'],
    ['http://[2001:db8::1]/', 'outside'],
    ['https://nas.example/', 'name'],
    ['not a url', 'outside'],
  ])('%s is %s', (endpoint, reach) => {
    expect(endpointReach(endpoint, near)).toBe(reach);
  });

  it('without an own address only members and local networks are near', () => {
    expect(endpointReach('http://172.23.0.9/', {})).toBe('local');
    expect(endpointReach('http://198.51.100.7/', {})).toBe('outside');
  });
});
