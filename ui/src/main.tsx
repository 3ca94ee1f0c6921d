import { render } from 'preact';
import './styles';
import { Spinner } from './kit';
import { applyTheme } from './theme/theme';

// Until the application frame lands here, the window shows the start-up spinner.
applyTheme('system', undefined, 'system');
const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element');
render(
  <div class="ql-boot" style={{ display: 'grid', placeItems: 'center', height: '100vh', color: 'var(--tv-text-muted)' }}>
    <Spinner size={20} label="Starting Quillora…" />
  </div>,
  root,
);
