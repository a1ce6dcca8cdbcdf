import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// Pages and their scripts are carried into the service, which serves them
// with a strict content policy: no inline script, no eval, nothing from
// elsewhere. Shared code goes in one "app" chunk so every page caches it.
export default defineConfig({
  base: '/',
  publicDir: 'public',
  resolve: {
    alias: {
      // Our own @font-face list points here: fontsource's CSS would also
      // pull in the .woff fallbacks, which no browser we serve needs.
      '@fontsource': here('./node_modules/@fontsource'),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    // Older tablets (Safari 14, Chrome 87) still run the panels.
    target: ['es2020', 'edge88', 'firefox78', 'chrome87', 'safari14'],
    rollupOptions: {
      input: {
        index: here('./index.html'),
        panel: here('./panel.html'),
        g1000: here('./g1000.html'),
        'gps-mirror': here('./gps-mirror.html'),
        pair: here('./pair.html'),
      },
      output: {
        manualChunks(id: string) {
          if (id.includes('/src/shared/') || id.includes('/src/styles/')) return 'app';
          if (id.includes('preload-helper') || id.includes('modulepreload-polyfill')) return 'app';
          return undefined;
        },
      },
    },
  },
});
