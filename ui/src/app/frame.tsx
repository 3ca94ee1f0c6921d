// The main window's frame: title bar, sidebar, routes with their page headers, the leave dialog.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, subscribe } from '../bridge/bridge';
import { Button, Dialog, Icon, KeyCaps, Logo, Tooltip, type IconName } from '../kit';
import { useClient, useRouter, useTexts } from './contexts';
import { routeHref, type NavItem, type Page } from './routes';
import type { TextKey } from '../texts/texts';
import { installShortcuts, suppressHistoryButtons } from './shortcuts';
import { readSidebarCollapsed, writeSidebarCollapsed } from './sidebar_store';
import { AccountButton, UpdateButton } from './sidebar_buttons';

export const NAV_ITEMS: (NavItem & { icon: IconName })[] = [
  { id: 'home', icon: 'house', label: 'nav.home', shortcut: 'Ctrl+1' },
  { id: 'history', icon: 'history', label: 'nav.history', shortcut: 'Ctrl+2' },
  { id: 'dictionary', icon: 'book', label: 'nav.dictionary', shortcut: 'Ctrl+3' },
  { id: 'shortcuts', icon: 'keyboard', label: 'nav.shortcuts', shortcut: 'Ctrl+4' },
  { id: 'settings', icon: 'sliders', label: 'nav.settings', shortcut: 'Ctrl+5' },
];

const PAGE_TEXTS: Record<Page, { title: TextKey; description: TextKey; icon: IconName }> = {
  home: { title: 'home.title', description: 'home.description', icon: 'house' },
  history: { title: 'history.title', description: 'history.description', icon: 'history' },
  dictionary: { title: 'dict.title', description: 'dict.description', icon: 'book' },
  shortcuts: { title: 'shortcuts.title', description: 'shortcuts.description', icon: 'keyboard' },
  settings: { title: 'settings.title', description: 'settings.description', icon: 'sliders' },
};

/** The header every page starts with: icon tile, focusable level-one title, description, actions. */
export function PageHeader({ page, actions }: { page: Page; actions?: ComponentChildren }): JSX.Element {
  const { t } = useTexts();
  const texts = PAGE_TEXTS[page];
  return (
    <header class="ql-page-header">
      <span class="ql-page-icon"><Icon name={texts.icon} size={20} /></span>
      <div class="ql-page-heading">
        <h1 tabIndex={-1} data-page-heading>{t(texts.title)}</h1>
        <p>{t(texts.description)}</p>
      </div>
      {actions && <div class="ql-page-actions">{actions}</div>}
    </header>
  );
}

function windowMaximized(): boolean {
  return window.outerWidth >= window.screen.availWidth && window.outerHeight >= window.screen.availHeight;
}

function windowControl(action: 'minimize' | 'toggleMaximize' | 'close'): void {
  invoke('app_window_control', { action }).catch((failure: unknown) => {
    console.warn(`Window control "${action}" failed`, failure);
  });
}

/** A press on the drag region moves the window; a double press maximizes or restores it. */
function onDragPress(event: MouseEvent): void {
  if (event.button !== 0 || (event.target as Element).closest('button')) return;
  const command = event.detail >= 2 ? 'shell:window_toggle_maximize' : 'shell:window_start_drag';
  invoke(command).catch((failure: unknown) => console.warn(`Window ${command.slice(13)} failed`, failure));
}

function TitleBar({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }): JSX.Element {
  const { t } = useTexts();
  const client = useClient();
  const [maximized, setMaximized] = useState(windowMaximized);
  useEffect(() => {
    const update = () => setMaximized(windowMaximized());
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  const toggleLabel = t(collapsed ? 'titlebar.expandSidebar' : 'titlebar.collapseSidebar');
  const caption = (label: string, icon: IconName, action: 'minimize' | 'toggleMaximize' | 'close', extra = '') => (
    <button type="button" class={`ql-caption-button ${extra}`} aria-label={label} title={label} onClick={() => windowControl(action)}>
      <Icon name={icon} />
    </button>
  );
  return (
    <div class="ql-titlebar" data-drag-region onMouseDown={onDragPress}>
      <span class="ql-brand"><Logo /> <span>Quillora</span></span>
      <span class="ql-titlebar-divider" aria-hidden="true" />
      <Tooltip content={<span>{toggleLabel} <KeyCaps keys="Ctrl+B" /></span>} describes={false}>
        <button type="button" class="ql-icon-button ql-button-ghost ql-icon-button-md" aria-label={toggleLabel} aria-keyshortcuts="Control+B" aria-expanded={!collapsed} onClick={onToggle}>
          <Icon name="sidebar" />
        </button>
      </Tooltip>
      <span class="ql-titlebar-stretch" />
      {caption(t('titlebar.minimize'), 'minimize', 'minimize')}
      {caption(t(maximized ? 'titlebar.restore' : 'titlebar.maximize'), maximized ? 'windowRestore' : 'maximize', 'toggleMaximize')}
      {/* Without a tray host the program has no other way out: the close quits. */}
      {caption(t(client.trayHost ? 'titlebar.close' : 'titlebar.quit'), 'close', 'close', 'ql-caption-close')}
    </div>
  );
}

/** An internal link: its real hash, followed through the router so the guard applies. */
export function RouteLink({ href, children, ...rest }: { href: string; children: ComponentChildren } & JSX.HTMLAttributes<HTMLAnchorElement>): JSX.Element {
  const router = useRouter();
  return (
    <a
      {...rest}
      href={href}
      onClick={(event) => {
        if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        router.navigate(href);
      }}
    >
      {children}
    </a>
  );
}

function Sidebar({ collapsed }: { collapsed: boolean }): JSX.Element {
  const { t } = useTexts();
  const router = useRouter();
  const current = router.route.page;
  return (
    <nav class={`ql-sidebar${collapsed ? ' ql-sidebar-collapsed' : ''}`} aria-label={t('nav.label')}>
      <ul class="ql-nav">
        {NAV_ITEMS.map((item) => {
          const link = (
            <RouteLink href={routeHref(item.id)} class="ql-nav-item" aria-current={item.id === current ? 'page' : undefined} aria-keyshortcuts={item.shortcut.replace('Ctrl', 'Control')}>
              <Icon name={item.icon} />
              <span class="ql-nav-label">{t(item.label)}</span>
            </RouteLink>
          );
          return (
            <li key={item.id}>
              {collapsed ? (
                <Tooltip placement="right" describes={false} content={<span>{t(item.label)} <KeyCaps keys={item.shortcut} /></span>}>
                  {link}
                </Tooltip>
              ) : (
                link
              )}
            </li>
          );
        })}
      </ul>
      <div class="ql-sidebar-buttons">
        <UpdateButton collapsed={collapsed} />
        <AccountButton collapsed={collapsed} />
      </div>
      <div class="ql-sidebar-footer">
        <Tooltip placement={collapsed ? 'right' : 'top'} describes={false} content={<span>{t('nav.settings')} <KeyCaps keys="Ctrl+," /></span>}>
          <button type="button" class="ql-icon-button ql-button-ghost ql-icon-button-md" aria-label={t('nav.settings')} aria-keyshortcuts="Control+," onClick={() => router.navigate(routeHref('settings', 'general'))}>
            <Icon name="sliders" />
          </button>
        </Tooltip>
      </div>
    </nav>
  );
}

function LeaveDialog(): JSX.Element {
  const { t } = useTexts();
  const router = useRouter();
  const keep = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      open={router.pendingHref !== null}
      alert
      closeOnBackdrop={false}
      onClose={() => router.cancelPending()}
      title={t('leave.title')}
      description={t('leave.body')}
      closeLabel={t('common.close')}
      initialFocus={keep}
      footer={
        <>
          <Button ref={keep} variant="secondary" onClick={() => router.cancelPending()}>{t('leave.keep')}</Button>
          <Button variant="danger" onClick={() => router.confirmPending()}>{t('leave.discard')}</Button>
        </>
      }
    />
  );
}

/** The pages' components by route. */
export type PageTable = Record<Page, () => JSX.Element>;

export function Frame({ pages }: { pages: PageTable }): JSX.Element {
  const { t } = useTexts();
  const router = useRouter();
  const client = useClient();
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const main = useRef<HTMLElement>(null);
  const page = router.route.page;

  const toggle = () =>
    setCollapsed((was) => {
      writeSidebarCollapsed(!was);
      return !was;
    });

  // The program's events for the page's whole lifetime.
  useEffect(() => {
    const stops = Object.keys(client.handlers).map((name) => subscribe(name, () => client.handlers[name] as (p: unknown) => void));
    return () => stops.forEach((stop) => stop());
  }, [client]);

  useEffect(() => installShortcuts(window, (action) => (action.kind === 'toggleSidebar' ? toggle() : router.navigate(action.href))), [router]);
  useEffect(() => suppressHistoryButtons(window), []);

  useLayoutEffect(() => {
    const item = NAV_ITEMS.find((n) => n.id === page)!;
    document.title = `${t(item.label)} – Quillora`;
  }, [page, t]);

  // A new page (not a new section, not a new language) starts at its top with its heading focused.
  const shownPage = useRef(page);
  useLayoutEffect(() => {
    if (shownPage.current === page) return;
    shownPage.current = page;
    main.current?.scrollTo?.({ top: 0 });
    main.current?.querySelector<HTMLElement>('[data-page-heading]')?.focus();
  }, [page]);

  const Content = pages[page];
  return (
    <div class="ql-frame">
      <TitleBar collapsed={collapsed} onToggle={toggle} />
      <div class="ql-body">
        <Sidebar collapsed={collapsed} />
        <main class="ql-main" ref={main}>
          <Content />
        </main>
      </div>
      <LeaveDialog />
    </div>
  );
}
