// The Settings page: the sub-navigation and the chosen section.
import type { JSX } from 'preact';
import { Icon, type IconName } from '../../kit';
import { PageHeader, RouteLink } from '../../app/frame';
import { useRouter, useTexts } from '../../app/contexts';
import { routeHref, type Section } from '../../app/routes';
import { GeneralSection } from './general';
import { VoiceSection } from './voice';
import { AboutSection, AccountSection, WidgetSection } from './sections';
import { tk } from './controls';
import './settings.css';

const SECTIONS: { id: Section; icon: IconName; body: () => JSX.Element }[] = [
  { id: 'general', icon: 'sliders', body: GeneralSection },
  { id: 'voice', icon: 'microphone', body: VoiceSection },
  { id: 'widget', icon: 'widget', body: WidgetSection },
  { id: 'account', icon: 'person', body: AccountSection },
  { id: 'about', icon: 'info', body: AboutSection },
];

export function SettingsPage(): JSX.Element {
  const tx = useTexts();
  const router = useRouter();
  const current = SECTIONS.find((s) => s.id === router.route.section) ?? SECTIONS[0];
  const Body = current.body;
  return (
    <div class="ql-page ql-settings">
      <PageHeader page="settings" />
      <div class="ql-settings-layout">
        <nav class="ql-settings-nav" aria-label={tx.t('settings.nav')}>
          <ul>
            {SECTIONS.map((s) => (
              <li key={s.id}>
                <RouteLink href={routeHref('settings', s.id)} class="ql-settings-nav-item" aria-current={s.id === current.id ? 'page' : undefined}>
                  <Icon name={s.icon} />
                  <span>{tk(tx, `settings.${s.id}`)}</span>
                </RouteLink>
              </li>
            ))}
          </ul>
        </nav>
        <section class="ql-settings-section" aria-labelledby="ql-settings-section-title">
          <header class="ql-settings-section-header">
            <h2 id="ql-settings-section-title">{tk(tx, `settings.${current.id}`)}</h2>
            <p>{tk(tx, `settings.${current.id}.desc`)}</p>
          </header>
          <Body key={current.id} />
        </section>
      </div>
    </div>
  );
}
