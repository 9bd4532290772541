// Builds the pages the daemon serves. The output in dist/ is compiled into the executable:
// pages at the top, every script and style sheet under "_next/static/" with a content hash
// in its name, because the daemon serves that folder as immutable for a year.
import preact from '@preact/preset-vite';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import { VitePWA } from 'vite-plugin-pwa';
import { trainerApp, trainerFiles } from './tools/trainer-app';

const root = import.meta.dirname;

export default defineConfig({
  base: '/',
  plugins: [
    preact(),
    trainerApp(),
    // The trainer's service worker, made by Workbox: it keeps the trainer's own files (see
    // tools/trainer-app.ts) and answers the trainer's page from them when the station is out of
    // reach. Only the trainer registers it, and its scope is the trainer's path alone; it never
    // touches the API, so progress always goes to the station itself.
    VitePWA({
      strategies: 'generateSW',
      filename: 'trainer-sw.js',
      scope: '/trainer/',
      injectRegister: false,
      manifest: false,
      includeManifestIcons: false,
      workbox: {
        globPatterns: ['trainer.html', 'trainer.webmanifest', 'trainer-icon-*.png', '_next/static/**/*'],
        manifestTransforms: [
          async (entries) => ({ manifest: entries.filter((e) => trainerFiles.has(e.url.replace(/^\//, ''))), warnings: [] }),
        ],
        navigateFallback: '/trainer.html',
        navigateFallbackAllowlist: [/^\/trainer(\/|$)/],
        // Content-hashed names change with their content: no revision needed.
        dontCacheBustURLsMatching: /^_next\/static\//,
        inlineWorkboxRuntime: true,
        cleanupOutdatedCaches: true,
        clientsClaim: true,
        skipWaiting: true,
        sourcemap: false,
      },
    }),
  ],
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
        trainer: resolve(root, 'trainer.html'),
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
