// The client's version, compiled into the page by the build (vite.config.js): the same text as
// the application's version.
export const PAGE_VERSION = __ZUL_VERSION__;
