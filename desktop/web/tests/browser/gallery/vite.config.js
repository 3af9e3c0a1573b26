// A page that shows the component kit on the real look, for the browser check
// and its screenshots. Built and served apart from the application.
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = fileURLToPath(new URL('../../..', import.meta.url));

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  plugins: [svelte()],
  resolve: {
    alias: {
      $client: `${root}client`,
      $text: `${root}text`,
      $components: `${root}components`,
      $mock: `${root}mock`,
      $theme: `${root}pages/theme.css`,
    },
  },
  build: { outDir: process.env.VELNAR_GALLERY_OUT || 'dist', emptyOutDir: true },
  preview: { host: '127.0.0.1', strictPort: true },
});
