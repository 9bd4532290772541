// Builds the pages the daemon serves. The output in dist/ is compiled into the executable:
// pages at the top, every script and style sheet under "_next/static/" with a content hash
// in its name, because the daemon serves that folder as immutable for a year.
import preact from '@preact/preset-vite';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const root = import.meta.dirname;

export default defineConfig({
  base: '/',
  plugins: [preact()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: '_next/static',
    target: 'es2022',
    // Small files stay files: the daemon serves them from memory, and inlining them would
    // only make pages larger.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        spectate: resolve(root, 'spectate.html'),
        '404': resolve(root, '404.html'),
      },
      output: {
        entryFileNames: '_next/static/chunks/app/[name]-[hash].js',
        chunkFileNames: '_next/static/chunks/[name]-[hash].js',
        assetFileNames: (info) => {
          const name = info.names[0] ?? '';
          return name.endsWith('.css')
            ? '_next/static/css/[name]-[hash][extname]'
            : '_next/static/media/[name]-[hash][extname]';
        },
      },
    },
  },
  server: {
    // During development the daemon answers the API and the live channel.
    proxy: {
      '/api': { target: process.env.QM_DAEMON ?? 'http://127.0.0.1:7300', ws: true },
    },
  },
});
