// The start-up gate and the providers around the frame.
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { Button, Spinner } from '../kit';
import { ClientState } from '../state/client_state';
import type { Bootstrap } from '../state/types';
import { createTextContext, tk, type UiLanguage } from '../texts/texts';
import { ThemeProvider } from '../theme/theme_provider';
import type { ReduceMotionSetting, ThemeSetting } from '../theme/theme';
import { ToastProvider, useToast } from '../toasts/toast_area';
import { ClientContext, RouterContext, TextsContext, useClient } from './contexts';
import { Frame, type PageTable } from './frame';
import { Router } from './router';

export type BootState = { kind: 'loading' } | { kind: 'ready'; boot: Bootstrap } | { kind: 'error' };

export function callBootstrap(): Promise<Bootstrap> {
  return invoke<Bootstrap>('app_bootstrap');
}

// The gate is English: the interface language is not known before the answer.
const gateTexts = createTextContext('en');

/** The spinner until `app_bootstrap` answers, the English error block when it fails. */
export function App({ first, pages }: { first: Promise<Bootstrap>; pages: PageTable }): JSX.Element {
  const [state, setState] = useState<BootState>({ kind: 'loading' });
  const [attempt, setAttempt] = useState(() => first);
  useEffect(() => {
    let live = true;
    attempt.then(
      (boot) => live && setState({ kind: 'ready', boot }),
      (failure: unknown) => {
        console.error('Bootstrap failed', failure);
        if (live) setState({ kind: 'error' });
      },
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  if (state.kind === 'ready') return <Client boot={state.boot} pages={pages} />;
  if (state.kind === 'loading') {
    return (
      <div class="ql-boot">
        <Spinner size={20} label={gateTexts.t('app.loading')} />
      </div>
    );
  }
  return (
    <div class="ql-boot" role="alert">
      <div class="ql-boot-error">
        <h1>{gateTexts.t('app.loadError.title')}</h1>
        <p>{gateTexts.t('app.loadError.body')}</p>
        <Button
          variant="primary"
          onClick={() => {
            setState({ kind: 'loading' });
            setAttempt(callBootstrap());
          }}
        >
          {gateTexts.t('common.retry')}
        </Button>
      </div>
    </div>
  );
}

interface Appearance {
  theme?: ThemeSetting;
  reduceMotion?: ReduceMotionSetting;
  uiLanguage?: UiLanguage;
}

function appearanceOf(settings: Record<string, unknown>): Required<Appearance> {
  const group = (settings.appearance ?? {}) as Appearance;
  return {
    theme: group.theme ?? 'system',
    reduceMotion: group.reduceMotion ?? 'system',
    uiLanguage: group.uiLanguage === 'hu' ? 'hu' : 'en',
  };
}

function Client({ boot, pages }: { boot: Bootstrap; pages: PageTable }): JSX.Element {
  const router = useMemo(() => new Router(window), []);
  useEffect(() => () => router.dispose(), [router]);
  const [lang, setLang] = useState<UiLanguage>(() => appearanceOf(boot.settings.settings).uiLanguage);
  const texts = useMemo(() => createTextContext(lang), [lang]);
  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);
  return (
    <TextsContext.Provider value={texts}>
      <ToastProvider labels={{ area: texts.t('common.notifications'), close: texts.t('common.close') }}>
        <RouterContext.Provider value={router}>
          <ClientRoot boot={boot} router={router} pages={pages} onLanguage={setLang} />
        </RouterContext.Provider>
      </ToastProvider>
    </TextsContext.Provider>
  );
}

function ClientRoot({ boot, router, pages, onLanguage }: { boot: Bootstrap; router: Router; pages: PageTable; onLanguage: (lang: UiLanguage) => void }): JSX.Element {
  const toast = useToast();
  const texts = useMemo(() => ({ current: createTextContext('en') }), []);
  const client = useMemo(
    () =>
      new ClientState(boot, {
        invoke: (cmd, args) => invoke(cmd, args ?? {}),
        toast,
        text: (key, values) => tk(texts.current, key, values),
        now: () => performance.now(),
        navigate: (href) => router.navigate(href),
      }),
    [boot],
  );
  return (
    <ClientContext.Provider value={client}>
      <Themed pages={pages} onLanguage={(lang) => {
        texts.current = createTextContext(lang);
        onLanguage(lang);
      }} />
    </ClientContext.Provider>
  );
}

/** The text language and the theme follow the settings view at once. */
function Themed({ pages, onLanguage }: { pages: PageTable; onLanguage: (lang: UiLanguage) => void }): JSX.Element {
  const client = useClient();
  const appearance = appearanceOf(client.settings);
  useLayoutEffect(() => onLanguage(appearance.uiLanguage), [appearance.uiLanguage]);
  return (
    <ThemeProvider theme={appearance.theme} reduceMotion={appearance.reduceMotion}>
      <Frame pages={pages} />
    </ThemeProvider>
  );
}
