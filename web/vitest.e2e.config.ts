// End-to-end tests: Debian's chromium, driven by playwright-core, against the real daemon
// started by each test file on a free loopback port with its own configuration folder.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    // Each file starts its own daemon and browser; a loaded two-core machine runs them
    // one after another rather than all at once.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 90_000,
  },
});
