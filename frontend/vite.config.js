import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The client version is set once, by the CMake option ZUL_VERSION: the native build hands it
// over in the environment; a page build of its own (npm run build, dev, tests) reads the
// option's default from CMakeLists.txt.
function clientVersion() {
  if (process.env.ZUL_VERSION) return process.env.ZUL_VERSION;
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const m = cmake.match(/^set\(ZUL_VERSION "([^"]+)" CACHE/m);
  if (!m) throw new Error('CMakeLists.txt sets no ZUL_VERSION');
  return m[1];
}

// The CJK font package ships every face as WOFF2 and WOFF; the web view reads WOFF2, so the
// WOFF copies would only double the assets the native shell has to embed.
function woff2Only() {
  return {
    name: 'zul-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/@fontsource[\\/].*\.css$/.test(id)) return null;
      return { code: code.replace(/,\s*url\([^)]*\.woff\)\s*format\('woff'\)/g, ''), map: null };
    },
  };
}

export default defineConfig({
  base: './',
  define: { __ZUL_VERSION__: JSON.stringify(clientVersion()) },
  plugins: [woff2Only(), vue()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/vue-toastification')) return 'toast';
          if (/node_modules[\\/](vue|@vue|vue-router|pinia)[\\/]/.test(id)) return 'framework';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
});
