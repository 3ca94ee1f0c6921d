import { cleanup, fireEvent, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountView } from '../../state/types';
import { openPage, sample, SAMPLES_AVAILABLE, settle, stopPreview } from '../../pages/tests/harness';
import { SIDEBAR_KEY } from '../sidebar_store';

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  stopPreview();
});

const sidebar = () => document.querySelector<HTMLElement>('.ql-sidebar')!;

describe('sidebar buttons', () => {
  it('the collapsed sidebar shows only the update icon once an update can be installed', async () => {
    localStorage.setItem(SIDEBAR_KEY, '1');
    const preview = await openPage('#/home');
    expect(sidebar().querySelector('.ql-update-collapsed')).toBeNull();
    expect(sidebar().querySelector('.ql-update')).toBeNull();
    preview.update = { version: '0.5.0', notes: '' };
    preview.emit('update-checked', { available: { version: '0.5.0', notes: '' } });
    await settle();
    const icon = screen.getByRole('button', { name: '0.5.0 is available: install and restart' });
    expect(icon.classList.contains('ql-update-collapsed')).toBe(true);
    expect(sidebar().querySelector('.ql-update')).toBeNull();
  });

  it('expanded: the label follows the phase and pressing checks', async () => {
    localStorage.setItem(SIDEBAR_KEY, '0');
    const preview = await openPage('#/home');
    const label = () => sidebar().querySelector('[data-update-label]')!.textContent;
    expect(label()).toBe('Check for updates');
    fireEvent.click(sidebar().querySelector('.ql-update-button')!);
    await settle();
    expect(preview.calls.some((c) => c.name === 'updates_check')).toBe(true);
    expect(label()).toBe('Up to date');
  });

  it('a build without updates shows a disabled "No updates in this build" and never checks', async () => {
    localStorage.setItem(SIDEBAR_KEY, '0');
    const preview = await openPage('#/home', {}, (p) => (p.info = { ...p.info, updatesAvailable: false }));
    const button = sidebar().querySelector<HTMLButtonElement>('.ql-update-button')!;
    expect(button.querySelector('[data-update-label]')!.textContent).toBe('No updates in this build');
    expect(button.disabled).toBe(true);
    expect(button.querySelector('.ql-dot')).toBeNull();
    fireEvent.click(button);
    await settle();
    expect(preview.calls.some((c) => c.name === 'updates_check')).toBe(false);
    cleanup();
    localStorage.setItem(SIDEBAR_KEY, '1');
    await openPage('#/home', {}, (p) => (p.info = { ...p.info, updatesAvailable: false }));
    expect(sidebar().querySelector('.ql-update, .ql-update-collapsed')).toBeNull();
  });

  it.skipIf(!SAMPLES_AVAILABLE)('a stale signed-in account is announced as offline with the plan and credits', async () => {
    localStorage.setItem(SIDEBAR_KEY, '0');
    await openPage('#/home', {}, (p) => (p.account = sample<AccountView>('event', 'account-changed', 'personal')));
    const button = sidebar().querySelector('.ql-account-button')!;
    expect(button.getAttribute('aria-label')).toBe('anna@example.com, No plan · 120 credits, offline, last known values');
    expect(button.querySelector('[data-offline]')).not.toBeNull();
    fireEvent.click(button);
    await settle();
    expect(location.hash).toBe('#/settings/account');
  });

  it('signed out, pressing the account button begins the sign-in; unavailable it is disabled', async () => {
    localStorage.setItem(SIDEBAR_KEY, '0');
    const preview = await openPage('#/home');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in, Tessiva account' }));
    await settle();
    expect(preview.calls.some((c) => c.name === 'account_sign_in_begin')).toBe(true);
    cleanup();
    await openPage('#/home', { account: 'unavailable' });
    expect((screen.getByRole('button', { name: "Sign-in isn't available in this build" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
