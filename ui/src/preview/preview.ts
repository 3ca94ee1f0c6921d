// Loaded by the page only in a plain browser (no bridge): puts the preview back end in place.
import { installBridge } from '../bridge/bridge';
import { createPreview, type PreviewBackend } from './backend';
import { readOptions } from './options';

export function installPreview(query: string): PreviewBackend {
  const backend = createPreview({ ...readOptions(query), interactiveCapture: true });
  installBridge(backend.transport);
  (globalThis as { __QUILLORA_PREVIEW__?: PreviewBackend }).__QUILLORA_PREVIEW__ = backend;
  return backend;
}
