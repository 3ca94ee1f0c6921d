import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = import.meta.dirname;

// Fonts keep their family and subset in the file name ("inter-latin-<hash>.woff2");
// the fontsource axis suffix is dropped.
function assetName(info: { names?: string[]; name?: string }): string {
  const name = info.names?.[0] ?? info.name ?? '';
  const font = /^(.+-latin(?:-ext)?)-wght-normal\.woff2$/.exec(name);
  if (font) return `assets/${font[1]}-[hash][extname]`;
  return 'assets/[name]-[hash][extname]';
}

// The page build: the main window's application into the build folder
// (../build/ui/dist unless the build names another with --outDir). The
// widget's three plain files (public/) are copied unchanged. `--mode gallery`
// builds the control-kit gallery instead, for the browser tests; it never ships.
export default defineConfig(({ mode }) => {
  const gallery = mode === 'gallery';
  return {
    root: here,
    base: './',
    publicDir: gallery ? false : 'public',
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    build: {
      outDir: resolve(here, gallery ? '../build/ui/gallery' : '../build/ui/dist'),
      emptyOutDir: true,
      target: 'es2022',
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      rollupOptions: {
        input: gallery ? resolve(here, 'gallery.html') : resolve(here, 'index.html'),
        output: { assetFileNames: assetName },
      },
    },
  };
});
