import { createRouter, createWebHashHistory } from 'vue-router';

// Fixed at build time; no route is added at run time and there are no guards.
export const routes = [
  { path: '/', redirect: '/initialize' },
  { path: '/initialize', name: 'LoginInitialize', component: () => import('../views/login/LoginInitialize.vue') },
  { path: '/processing', name: 'LoginProcessing', component: () => import('../views/login/LoginProcessing.vue') },
  { path: '/register', name: 'LoginEnterName', component: () => import('../views/login/LoginEnterName.vue') },
  { path: '/server-error', name: 'ServerError', component: () => import('../views/login/ServerError.vue') },
  { path: '/require-admin', name: 'RequireAdmin', component: () => import('../views/login/RequireAdmin.vue') },
  {
    path: '/',
    component: () => import('../layout/MainLayout.vue'),
    children: [
      {
        path: '/node-selector',
        name: 'NodeSelector',
        component: () => import('../views/NodeSelector.vue'),
        meta: { title: '节点选择', showInBreadcrumb: true, index: 1 },
      },
      {
        path: '/connected',
        name: 'Connected',
        component: () => import('../views/Connected.vue'),
        meta: { title: '连接详情', showInBreadcrumb: true, index: 2 },
      },
      {
        path: '/service-center',
        name: 'ServiceCenter',
        component: () => import('../views/ServiceCenter.vue'),
        meta: { title: '服务中心', showInBreadcrumb: true, index: 3 },
      },
      {
        path: '/proxy',
        name: 'Proxy',
        component: () => import('../views/Proxy.vue'),
        meta: { title: '代理', showInBreadcrumb: true, index: 4 },
      },
      {
        path: '/settings',
        name: 'Settings',
        component: () => import('../views/Settings.vue'),
        meta: { title: '设置', showInBreadcrumb: true, index: 5 },
      },
    ],
  },
];

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes });
}
