// The client's version, compiled into the page; the same text as the application's version.
export const PAGE_VERSION = '0.4.7-beta';
