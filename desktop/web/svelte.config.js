import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The interface is a single-page application: no server rendering, no
// prerendering, one start page that routes every path. VELNAR_WEB_OUT lets the
// CMake build write the packed files into its own tree.
const out = process.env.VELNAR_WEB_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    files: {
      assets: 'static',
      lib: 'components',
      routes: 'pages',
      appTemplate: 'pages/app.html',
      errorTemplate: 'pages/error.html',
      hooks: { client: 'client/hooks.client' },
    },
    alias: {
      $client: 'client',
      $text: 'text',
      $components: 'components',
      $mock: 'mock',
    },
  },
};
