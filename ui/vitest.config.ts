import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    environment: 'jsdom',
    include: ['src/**/tests/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Page tests render whole pages in jsdom; on a machine busy with a build
    // one can take several seconds. The limit only ends a hung test.
    testTimeout: 30_000,
  },
});
