import { render, type JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import '../styles';
import {
  Badge,
  Button,
  Dialog,
  EmptyState,
  IconButton,
  InlineStatus,
  KeyCaps,
  MenuButton,
  SearchField,
  Segmented,
  Select,
  SettingsGroup,
  SettingsRow,
  SkeletonRows,
  Spinner,
  StatusDot,
  Switch,
  Tabs,
  TextArea,
  TextField,
  Tooltip,
} from '../kit';
import { createTextContext, type UiLanguage } from '../texts/texts';
import { ThemeProvider, useResolvedTheme } from '../theme/theme_provider';
import type { ReduceMotionSetting, ThemeSetting } from '../theme/theme';
import { ToastProvider, useToast } from '../toasts/toast_area';

// The control-kit gallery: every control of the kit on one page, for review
// and for the browser tests. It is not part of the shipped pages.

function Section({ title, children }: { title: string; children: JSX.Element | JSX.Element[] }) {
  return (
    <section class="gallery-section">
      <h2>{title}</h2>
      <div class="gallery-row">{children}</div>
    </section>
  );
}

function Gallery({
  lang,
  setLang,
  theme,
  setTheme,
  motion,
  setMotion,
}: {
  lang: UiLanguage;
  setLang: (l: UiLanguage) => void;
  theme: ThemeSetting;
  setTheme: (t: ThemeSetting) => void;
  motion: ReduceMotionSetting;
  setMotion: (m: ReduceMotionSetting) => void;
}) {
  const { t, tn, num } = createTextContext(lang);
  const resolved = useResolvedTheme();
  const toast = useToast();
  const [dialog, setDialog] = useState<'none' | 'form' | 'confirm'>('none');
  const cancelRef = useRef<HTMLButtonElement>(null);
  const [search, setSearch] = useState('');
  const [tab, setTab] = useState<'words' | 'corrections' | 'deleted'>('words');
  const [size, setSize] = useState<'s' | 'm' | 'l'>('m');
  const [enabled, setEnabled] = useState(true);
  const [instructions, setInstructions] = useState('');
  const [retention, setRetention] = useState<'forever' | '30d' | '90d'>('forever');
  const [picked, setPicked] = useState('');

  return (
    <main class="gallery">
      <header class="gallery-header">
        <h1>Control kit</h1>
        <span data-testid="resolved-theme">{resolved}</span>
        <Segmented
          label={t('general.theme')}
          value={theme}
          onChange={setTheme}
          options={[
            { value: 'dark', label: t('theme.dark') },
            { value: 'light', label: t('theme.light') },
            { value: 'system', label: t('theme.system') },
          ]}
        />
        <Select
          label="Motion"
          value={motion}
          onChange={setMotion}
          options={[
            { value: 'system', label: 'Motion: system' },
            { value: 'on', label: 'Reduce motion' },
            { value: 'off', label: 'Full motion' },
          ]}
        />
        <Select
          label={t('general.uiLanguage')}
          value={lang}
          onChange={setLang}
          options={[
            { value: 'en', label: t('uiLanguage.en') },
            { value: 'hu', label: t('uiLanguage.hu') },
          ]}
        />
      </header>

      <Section title="Buttons">
        <Button variant="primary" icon="plus">{t('dict.addWord')}</Button>
        <Button>{t('common.cancel')}</Button>
        <Button variant="ghost" size="md">{t('common.refresh')}</Button>
        <Button variant="danger" size="sm" icon="trash">{t('common.delete')}</Button>
        <Button variant="primary" loading data-testid="loading-button">{t('common.save')}</Button>
        <IconButton icon="copy" label={t('take.copy')} shortcut="Ctrl+C" data-testid="icon-button" />
        <IconButton icon="search" label={t('history.search')} shortcut="Ctrl+F" tooltip={false} />
      </Section>

      <Section title="Key caps">
        <KeyCaps keys="Ctrl+Shift+Space" />
        <KeyCaps keys="Ctrl++" />
        <KeyCaps keys="ArrowUp" />
        <KeyCaps keys="Escape" />
        <KeyCaps keys="Mouse5" />
      </Section>

      <Section title="Tooltips">
        <Tooltip content={t('status.hint.ready')} placement="bottom">
          <Button data-testid="tooltip-bottom">{t('status.ready')}</Button>
        </Tooltip>
        <Tooltip content={t('trouble.reinstallDesc')} placement="right">
          <Button>{t('trouble.reinstall')}</Button>
        </Tooltip>
      </Section>

      <Section title="Dialogs and menus">
        <Button data-testid="open-dialog" onClick={() => setDialog('form')}>{t('dict.word.title')}</Button>
        <Button variant="danger" data-testid="open-confirm" onClick={() => setDialog('confirm')}>
          {t('history.delete.title')}
        </Button>
        <MenuButton
          variant="ghost"
          icon="chevronDown"
          menuLabel={t('binding.presetsFor', { action: t('binding.pushToTalk') })}
          align="end"
          data-testid="menu-button"
          items={['Mouse5', 'Mouse4', 'F13', 'ControlRight', 'Ctrl+Alt+Space'].map((input) => ({
            key: input,
            content: (
              <>
                <KeyCaps keys={input} size="sm" />
                {input === 'Mouse5' && <Badge tone="accent">{t('binding.recommended')}</Badge>}
              </>
            ),
            onSelect: () => setPicked(input),
          }))}
        >
          {t('binding.presets')}
        </MenuButton>
        <span data-testid="picked">{picked}</span>
      </Section>

      <Section title="Choices">
        <Segmented
          label={t('widget.size.row')}
          value={size}
          onChange={setSize}
          options={[
            { value: 's', label: t('widget.size.s') },
            { value: 'm', label: t('widget.size.m') },
            { value: 'l', label: t('widget.size.l') },
          ]}
        />
        <div style={{ width: '480px' }}>
          <Tabs
            label={t('dict.tabs')}
            selected={tab}
            onSelect={setTab}
            formatCount={num}
            tabs={[
              { value: 'words', label: t('dict.tab.words'), count: 1248 },
              { value: 'corrections', label: t('dict.tab.corrections'), count: 12 },
              { value: 'deleted', label: t('dict.tab.deleted'), count: 0 },
            ]}
          >
            <p>{tn('dict.selected', tab === 'words' ? 1 : 3)}</p>
          </Tabs>
        </div>
      </Section>

      <Section title="Fields">
        <SearchField label={t('history.search')} clearLabel={t('common.clearSearch')} value={search} onValue={setSearch} />
        <div style={{ width: '320px' }}>
          <TextField label={t('dict.word.preferred')} hint={t('dict.word.preferredHint')} error={t('dict.word.required')} />
        </div>
        <div style={{ width: '420px' }}>
          <TextArea
            label={t('general.instructions')}
            hint={t('general.instructions.desc')}
            placeholder={t('general.instructions.placeholder')}
            value={instructions}
            onInput={(e) => setInstructions((e.currentTarget as HTMLTextAreaElement).value)}
            counter={{
              text: t('general.instructions.counter', { n: num(instructions.length), max: num(2000) }),
              tone: instructions.length > 2000 ? 'danger' : instructions.length >= 1900 ? 'warning' : 'normal',
            }}
          />
        </div>
      </Section>

      <Section title="Settings">
        <div style={{ width: '640px' }}>
          <SettingsGroup title={t('general.privacy')} note={t('general.polish.note')} actions={<Button size="sm" variant="ghost">{t('common.refresh')}</Button>}>
            <SettingsRow
              title={t('general.analytics')}
              description={t('general.analytics.desc')}
              control={(ids) => (
                <Switch checked={enabled} onChange={setEnabled} label={t('general.analytics')} describedBy={ids.descriptionId} />
              )}
            />
            <SettingsRow
              title={t('general.retention')}
              description={t('general.retention.desc')}
              control={
                <Select
                  label={t('general.retention')}
                  value={retention}
                  onChange={setRetention}
                  options={[
                    { value: 'forever', label: t('general.retention.forever') },
                    { value: '30d', label: t('general.retention.30d') },
                    { value: '90d', label: t('general.retention.90d') },
                  ]}
                />
              }
            />
            <SettingsRow title={t('voice.mic.device')} description={t('voice.mic.device.desc')} error={t('voice.mic.error')} stacked control={<SkeletonRows count={1} height={32} />} />
          </SettingsGroup>
        </div>
      </Section>

      <Section title="Status">
        <div style={{ width: '640px', display: 'grid', gap: '8px' }}>
          <InlineStatus tone="info" title={t('status.notice.cloud.title')} body={t('status.notice.cloud.body')} actions={<Button size="sm">{t('status.notice.useLocal')}</Button>} />
          <InlineStatus tone="success" title={t('signIn.done.title')} body={t('signIn.done.body', { email: 'anna@example.com' })} />
          <InlineStatus tone="warning" title={t('shortcuts.paused.title')} body={t('shortcuts.paused.body')} />
          <InlineStatus tone="danger" title={t('shortcuts.hookDown.title')} body={t('shortcuts.hookDown.body')} />
        </div>
        <div style={{ width: '640px', display: 'grid', gridTemplateColumns: '1fr 1fr 1fr', gap: '8px' }}>
          <EmptyState size="inline" title={t('recent.empty.title')} text={t('recent.empty.noBinding')} />
          <EmptyState size="inline" variant="error" title={t('history.error.title')} action={<Button size="sm">{t('common.retry')}</Button>} />
          <EmptyState size="inline" variant="loading" title={t('app.loading')} />
        </div>
      </Section>

      <Section title="Badges, dots and spinners">
        <Badge>{t('engines.state.notInstalled')}</Badge>
        <Badge tone="accent" icon="sparkles">{t('take.polish.prompt')}</Badge>
        <Badge tone="info" icon="spinner">{t('take.polish.pending')}</Badge>
        <Badge tone="success" icon="check">{t('engines.state.installed')}</Badge>
        <Badge tone="warning">{t('account.unverified')}</Badge>
        <Badge tone="danger">{t('engines.state.failed')}</Badge>
        <Badge variant="soon">{t('common.soon')}</Badge>
        <Badge variant="alpha" tone="accent">alpha</Badge>
        <StatusDot tone="success" />
        <StatusDot tone="warning" />
        <StatusDot tone="error" />
        <StatusDot tone="idle" />
        <span data-testid="recording-dot"><StatusDot tone="recording" label={t('status.recording')} /></span>
        <span data-testid="spinner"><Spinner label={t('status.processing')} /></span>
      </Section>

      <Section title="Toasts">
        <Button onClick={() => toast({ tone: 'info', title: t('history.deleted') })}>info</Button>
        <Button onClick={() => toast({ tone: 'success', title: t('take.copied') })}>success</Button>
        <Button onClick={() => toast({ tone: 'warning', title: t('history.deleteActive') })}>warning</Button>
        <Button onClick={() => toast({ tone: 'danger', title: t('history.deleteFailed'), body: t('common.retry') })}>danger</Button>
      </Section>

      <div class="gallery-bottom">
        <Tooltip content={t('binding.capturing')} placement="bottom">
          <Button size="sm" data-testid="tooltip-at-bottom">{t('binding.change')}</Button>
        </Tooltip>
      </div>

      <Dialog
        open={dialog === 'form'}
        onClose={() => setDialog('none')}
        title={t('dict.word.title')}
        description={t('dict.word.description')}
        closeLabel={t('common.close')}
        footer={
          <>
            <Button onClick={() => setDialog('none')}>{t('common.cancel')}</Button>
            <Button variant="primary" data-testid="dialog-save" onClick={() => setDialog('none')}>{t('common.save')}</Button>
          </>
        }
      >
        <div style={{ display: 'grid', gap: '12px' }}>
          <TextField label={t('dict.word.preferred')} data-testid="dialog-first-field" />
          <TextField label={t('dict.word.aliases')} hint={t('dict.word.aliasesHint')} />
        </div>
      </Dialog>

      <Dialog
        alert
        open={dialog === 'confirm'}
        onClose={() => setDialog('none')}
        closeOnBackdrop={false}
        initialFocus={cancelRef}
        title={t('history.delete.title')}
        description={t('history.delete.body')}
        closeLabel={t('common.close')}
        footer={
          <>
            <Button ref={cancelRef} onClick={() => setDialog('none')}>{t('common.cancel')}</Button>
            <Button variant="danger" onClick={() => setDialog('none')}>{t('common.delete')}</Button>
          </>
        }
      />
    </main>
  );
}

function App() {
  const [lang, setLang] = useState<UiLanguage>('en');
  const [theme, setTheme] = useState<ThemeSetting>('system');
  const [motion, setMotion] = useState<ReduceMotionSetting>('system');
  const { t } = createTextContext(lang);
  document.documentElement.lang = lang;
  return (
    <ThemeProvider theme={theme} reduceMotion={motion}>
      <ToastProvider labels={{ area: t('common.notifications'), close: t('common.close') }}>
        <Gallery lang={lang} setLang={setLang} theme={theme} setTheme={setTheme} motion={motion} setMotion={setMotion} />
      </ToastProvider>
    </ThemeProvider>
  );
}

const style = document.createElement('style');
style.textContent = `
  .gallery { max-width: 1088px; margin: 0 auto; padding: 32px 32px 96px; display: grid; gap: 24px; }
  .gallery-header { display: flex; align-items: center; gap: 16px; flex-wrap: wrap; }
  .gallery-header h1 { margin: 0 auto 0 0; font-size: 20px; line-height: 28px; }
  .gallery-section h2 { margin: 0 0 12px; font-size: 14px; color: var(--tv-text-secondary); font-weight: 600; }
  .gallery-row { display: flex; flex-wrap: wrap; align-items: center; gap: 12px; }
  .gallery-bottom { position: fixed; left: 24px; bottom: 4px; }
`;
document.head.append(style);

const root = document.getElementById('root');
if (!root) throw new Error('gallery.html has no #root element');
render(<App />, root);
