// Page start: theme for the loading screen, the preview back end in a plain
// browser, the bootstrap call before the first render, then the application.
import { createElement, render } from 'preact';
import { currentBridge } from '../bridge/bridge';
import { applyTheme } from '../theme/theme';
import { App, callBootstrap } from './app';
import { PAGE_TABLE } from './page_table';

export async function start(doc: Document = document): Promise<void> {
  applyTheme('system', undefined, 'system');
  if (!currentBridge()) {
    // Only in a plain browser: the desktop program always provides the bridge.
    // Without it the bootstrap below fails and the gate shows its error block.
    try {
      const preview = await import('../preview/preview');
      preview.installPreview(globalThis.location.search);
    } catch (failure) {
      console.error('Loading the preview back end failed', failure);
    }
  }
  const first = callBootstrap();
  first.catch(() => undefined);
  const root = doc.getElementById('root');
  if (!root) throw new Error('index.html has no #root element');
  render(createElement(App, { first, pages: PAGE_TABLE }), root);
}
