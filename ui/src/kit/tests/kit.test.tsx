import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { useRef, useState } from 'preact/hooks';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  announcedKeys,
  Button,
  Dialog,
  MenuButton,
  modalOpen,
  nextEnabled,
  placeMenu,
  placeTooltip,
  SearchField,
  Segmented,
  SKELETON_DELAY_MS,
  SkeletonRows,
  splitKeys,
  Tabs,
  TextField,
  Tooltip,
  TOOLTIP_DELAY_MS,
  capText,
} from '..';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const key = (el: Element, k: string, extra: KeyboardEventInit = {}) =>
  fireEvent.keyDown(el, { key: k, bubbles: true, cancelable: true, ...extra });

describe('button', () => {
  it('loading shows a spinner in place of the icon, disables the button and marks it busy', () => {
    const view = render(
      <Button icon="plus" loading>
        Save
      </Button>,
    );
    const button = view.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.querySelector('.ql-spinner')).not.toBeNull();
    expect(button.querySelector('svg')).toBeNull();
  });

  it('defaults to secondary, large, type button', () => {
    const view = render(<Button>Go</Button>);
    const button = view.getByRole('button');
    expect(button.className).toContain('ql-button-secondary');
    expect(button.className).toContain('ql-button-lg');
    expect(button.getAttribute('type')).toBe('button');
  });
});

describe('key caps', () => {
  it.each([
    ['Ctrl+Shift+Space', ['Ctrl', 'Shift', 'Space']],
    ['Ctrl++', ['Ctrl', '+']],
    ['+', ['+']],
    ['Mouse5', ['Mouse5']],
    ['', []],
  ])('%j splits into %j', (binding, parts) => {
    expect(splitKeys(binding)).toEqual(parts);
  });

  it.each([
    ['ArrowUp', '↑'],
    ['ArrowDown', '↓'],
    ['ArrowLeft', '←'],
    ['ArrowRight', '→'],
    ['Enter', '↵'],
    ['Escape', 'Esc'],
    [' ', 'Space'],
    ['F13', 'F13'],
  ])('%j is shown as %j', (part, cap) => {
    expect(capText(part)).toBe(cap);
  });

  it('announces Ctrl as Control', () => {
    expect(announcedKeys('Ctrl+Shift+ArrowUp')).toBe('Control+Shift+↑');
  });
});

describe('placement', () => {
  const view = { width: 800, height: 600 };
  const tip = { width: 100, height: 30 };

  it.each([
    ['bottom with room below', { left: 100, top: 100, width: 40, height: 20 }, 'bottom', 'bottom', 126],
    ['bottom at the bottom edge flips to top', { left: 100, top: 570, width: 40, height: 20 }, 'bottom', 'top', 534],
    ['top with room above', { left: 100, top: 300, width: 40, height: 20 }, 'top', 'top', 264],
    ['top at the top edge flips to bottom', { left: 100, top: 20, width: 40, height: 20 }, 'top', 'bottom', 46],
  ] as const)('%s', (_name, anchor, wanted, placement, top) => {
    const p = placeTooltip(anchor, tip, view, wanted);
    expect(p.placement).toBe(placement);
    expect(p.top).toBe(top);
    expect(p.left).toBe(anchor.left + anchor.width / 2 - tip.width / 2);
  });

  it('bottom stays bottom when there is no room above either (a tall tooltip), kept 8 px inside', () => {
    const p = placeTooltip({ left: 100, top: 300, width: 40, height: 20 }, { width: 100, height: 590 }, view, 'bottom');
    expect(p.placement).toBe('bottom');
    expect(p.top).toBe(8);
  });

  it('is kept 8 px inside the window sideways', () => {
    expect(placeTooltip({ left: 0, top: 100, width: 20, height: 20 }, tip, view, 'bottom').left).toBe(8);
    expect(placeTooltip({ left: 790, top: 100, width: 10, height: 20 }, tip, view, 'bottom').left).toBe(692);
  });

  it.each(['left', 'right'] as const)('%s centres vertically beside the anchor', (side) => {
    const anchor = { left: 300, top: 200, width: 40, height: 20 };
    const p = placeTooltip(anchor, tip, view, side);
    expect(p.placement).toBe(side);
    expect(p.top).toBe(195);
    expect(p.left).toBe(side === 'right' ? 346 : 194);
  });

  it('a menu opens 4 px under its button, or above when there is not enough room below and more above', () => {
    const menu = { width: 200, height: 240 };
    const below = placeMenu({ left: 100, top: 100, width: 80, height: 30 }, menu, view);
    expect(below).toMatchObject({ above: false, top: 134, left: 100, maxHeight: 600 - 8 - 134 });
    const flipped = placeMenu({ left: 100, top: 450, width: 80, height: 30 }, menu, view);
    expect(flipped.above).toBe(true);
    expect(flipped.top).toBe(450 - 4 - 240);
    expect(flipped.maxHeight).toBe(450 - 4 - 8);
  });

  it('a menu too tall for either side goes to the roomier one with its height limited to the room', () => {
    const p = placeMenu({ left: 100, top: 200, width: 80, height: 30 }, { width: 200, height: 900 }, view);
    expect(p.above).toBe(false);
    expect(p.maxHeight).toBe(600 - 8 - 234);
    expect(placeMenu({ left: 700, top: 10, width: 80, height: 30 }, { width: 200, height: 50 }, view, 'end').left).toBe(580);
  });
});

describe('tooltip', () => {
  function setup() {
    vi.useFakeTimers();
    return render(
      <Tooltip content="More about this">
        <button>Anchor</button>
      </Tooltip>,
    );
  }
  const anchorOf = (view: ReturnType<typeof setup>) => view.getByText('Anchor').parentElement!;

  it('shows 400 ms after the pointer enters and links itself as the description', () => {
    const view = setup();
    fireEvent.pointerEnter(anchorOf(view));
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1));
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    const tip = document.querySelector('[role="tooltip"]')!;
    expect(tip.textContent).toBe('More about this');
    expect(view.getByText('Anchor').getAttribute('aria-describedby')).toBe(tip.id);
  });

  it('a pointer that leaves early never shows it', () => {
    const view = setup();
    fireEvent.pointerEnter(anchorOf(view));
    act(() => void vi.advanceTimersByTime(200));
    fireEvent.pointerLeave(anchorOf(view));
    act(() => void vi.advanceTimersByTime(1000));
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
  });

  it.each([
    ['Escape', () => key(window as unknown as Element, 'Escape')],
    ['a scroll', () => fireEvent.scroll(document)],
    ['a resize', () => fireEvent(window, new Event('resize'))],
  ])('hides on %s', (_name, trigger) => {
    const view = setup();
    fireEvent.pointerEnter(anchorOf(view));
    act(() => void vi.advanceTimersByTime(TOOLTIP_DELAY_MS));
    expect(document.querySelector('[role="tooltip"]')).not.toBeNull();
    act(() => void trigger());
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
  });
});

function DialogHarness({ closeOnBackdrop, withInitial }: { closeOnBackdrop?: boolean; withInitial?: boolean }) {
  const [open, setOpen] = useState(false);
  const initial = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <Dialog
        open={open}
        onClose={() => setOpen(false)}
        title="Title"
        description="Description"
        closeLabel="Close"
        closeOnBackdrop={closeOnBackdrop}
        initialFocus={withInitial ? initial : undefined}
        alert={withInitial}
        footer={
          <>
            <button ref={initial}>Cancel</button>
            <button>Delete</button>
          </>
        }
      >
        <input aria-label="Field" />
      </Dialog>
    </>
  );
}

describe('dialog', () => {
  function open(props: Parameters<typeof DialogHarness>[0] = {}) {
    const view = render(<DialogHarness {...props} />);
    const opener = view.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    return { view, opener };
  }

  it('focuses the first focusable element, is modal and labelled by its title and description', () => {
    const { view } = open();
    const dialog = view.getByRole('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('Title');
    expect(document.getElementById(dialog.getAttribute('aria-describedby')!)!.textContent).toBe('Description');
    expect(document.activeElement).toBe(view.getByRole('button', { name: 'Close' }));
    expect(modalOpen()).toBe(true);
  });

  it('a confirmation is an alert dialog and focuses the element it names', () => {
    const { view } = open({ withInitial: true });
    expect(view.getByRole('alertdialog')).toBeTruthy();
    expect(document.activeElement).toBe(view.getByText('Cancel'));
  });

  it('Tab and Shift+Tab wrap inside', () => {
    const { view } = open();
    const dialog = view.getByRole('dialog');
    const last = view.getByText('Delete');
    last.focus();
    key(dialog, 'Tab');
    expect(document.activeElement).toBe(view.getByRole('button', { name: 'Close' }));
    key(dialog, 'Tab', { shiftKey: true });
    expect(document.activeElement).toBe(last);
  });

  it('Escape closes and the focus returns to where it was', () => {
    const { view, opener } = open();
    key(view.getByRole('dialog'), 'Escape');
    expect(view.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(modalOpen()).toBe(false);
  });

  it('a press on the backdrop closes, unless turned off', () => {
    const first = open();
    fireEvent.pointerDown(document.querySelector('.ql-dialog-scrim')!);
    expect(first.view.queryByRole('dialog')).toBeNull();
    cleanup();
    const second = open({ closeOnBackdrop: false });
    fireEvent.pointerDown(document.querySelector('.ql-dialog-scrim')!);
    expect(second.view.queryByRole('dialog')).not.toBeNull();
    fireEvent.pointerDown(second.view.getByText('Cancel'));
    expect(second.view.queryByRole('dialog')).not.toBeNull();
  });
});

function MenuHarness({ onPick }: { onPick: (v: string) => void }) {
  return (
    <>
      <MenuButton
        menuLabel="Presets"
        items={['Mouse5', 'Mouse4', 'F13'].map((v) => ({ key: v, content: v, onSelect: () => onPick(v) }))}
      >
        Presets
      </MenuButton>
      <button>Elsewhere</button>
    </>
  );
}

describe('menu', () => {
  function openMenu() {
    const onPick = vi.fn();
    const view = render(<MenuHarness onPick={onPick} />);
    const button = view.getByRole('button', { name: 'Presets' });
    button.focus();
    fireEvent.click(button);
    return { view, button, onPick, menu: view.getByRole('menu'), items: view.getAllByRole('menuitem') };
  }

  it('the first item gets the focus; arrows wrap around, Home and End jump', () => {
    const { menu, items, button } = openMenu();
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement).toBe(items[0]);
    key(menu, 'ArrowUp');
    expect(document.activeElement).toBe(items[2]);
    key(menu, 'ArrowDown');
    expect(document.activeElement).toBe(items[0]);
    key(menu, 'End');
    expect(document.activeElement).toBe(items[2]);
    key(menu, 'Home');
    expect(document.activeElement).toBe(items[0]);
  });

  it('Escape closes and returns the focus to the button', () => {
    const { view, menu, button } = openMenu();
    key(menu, 'Escape');
    expect(view.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('Tab closes', () => {
    const { view, menu } = openMenu();
    key(menu, 'Tab');
    expect(view.queryByRole('menu')).toBeNull();
  });

  it('a press outside closes', () => {
    const { view } = openMenu();
    act(() => void view.getByText('Elsewhere').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true })));
    expect(view.queryByRole('menu')).toBeNull();
  });

  it('choosing an item closes, returns the focus and runs it', () => {
    const { view, items, button, onPick } = openMenu();
    key(items[1], 'Enter');
    expect(onPick).toHaveBeenCalledWith('Mouse4');
    expect(view.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});

describe('segmented control', () => {
  it.each([
    [[false, false, false], 2, 1, 0],
    [[false, true, false], 0, 1, 2],
    [[false, true, false], 2, -1, 0],
    [[true, false, true], 1, 1, 1],
    [[true, true], 0, 1, -1],
  ] as const)('next enabled of %j from %i step %i is %i', (disabled, from, step, expected) => {
    expect(nextEnabled([...disabled], from, step)).toBe(expected);
  });

  function Harness({ onChange }: { onChange: (v: string) => void }) {
    const [value, setValue] = useState('m');
    return (
      <Segmented
        label="Size"
        value={value}
        onChange={(v) => {
          setValue(v);
          onChange(v);
        }}
        options={[
          { value: 's', label: 'Small' },
          { value: 'm', label: 'Medium' },
          { value: 'l', label: 'Large', disabled: true },
          { value: 'xl', label: 'Huge' },
        ]}
      />
    );
  }

  it('arrows choose the next enabled option with wrap-around; Home and End', () => {
    const onChange = vi.fn();
    const view = render(<Harness onChange={onChange} />);
    const group = view.getByRole('radiogroup');
    key(group, 'ArrowRight');
    expect(onChange).toHaveBeenLastCalledWith('xl');
    key(group, 'ArrowDown');
    expect(onChange).toHaveBeenLastCalledWith('s');
    key(group, 'ArrowLeft');
    expect(onChange).toHaveBeenLastCalledWith('xl');
    key(group, 'Home');
    expect(onChange).toHaveBeenLastCalledWith('s');
    key(group, 'End');
    expect(onChange).toHaveBeenLastCalledWith('xl');
    expect(view.getByRole('radio', { name: 'Huge' }).getAttribute('aria-checked')).toBe('true');
    expect(document.activeElement).toBe(view.getByRole('radio', { name: 'Huge' }));
  });
});

describe('tabs', () => {
  function Harness() {
    const [tab, setTab] = useState('words');
    return (
      <Tabs
        label="Views"
        selected={tab}
        onSelect={setTab}
        tabs={[
          { value: 'words', label: 'Words', count: 3 },
          { value: 'corrections', label: 'Corrections', count: 1 },
          { value: 'deleted', label: 'Deleted' },
        ]}
      >
        <p>panel of {tab}</p>
      </Tabs>
    );
  }

  it('arrows move with wrap-around and select; only the selected panel is present', () => {
    const view = render(<Harness />);
    const list = view.getByRole('tablist');
    expect(view.getAllByRole('tabpanel')).toHaveLength(1);
    key(list, 'ArrowLeft');
    expect(view.getByRole('tabpanel').textContent).toBe('panel of deleted');
    key(list, 'ArrowRight');
    expect(view.getByRole('tabpanel').textContent).toBe('panel of words');
    key(list, 'End');
    expect(view.getByRole('tab', { name: 'Deleted' }).getAttribute('aria-selected')).toBe('true');
    key(list, 'Home');
    expect(view.getByRole('tab', { name: /Words/ }).getAttribute('aria-selected')).toBe('true');
    expect(view.getByRole('tab', { name: /Words/ }).textContent).toContain('3');
  });
});

describe('search field', () => {
  function Harness({ initial, onOuterKey }: { initial: string; onOuterKey: () => void }) {
    const [value, setValue] = useState(initial);
    return (
      <div onKeyDown={onOuterKey}>
        <SearchField label="Search" clearLabel="Clear search" value={value} onValue={setValue} />
      </div>
    );
  }

  it('Escape clears a non-empty field and goes no further', () => {
    const outer = vi.fn();
    const view = render(<Harness initial="hello" onOuterKey={outer} />);
    const input = view.getByRole('searchbox') as HTMLInputElement;
    expect(view.getByRole('button', { name: 'Clear search' })).toBeTruthy();
    key(input, 'Escape');
    expect(input.value).toBe('');
    expect(outer).not.toHaveBeenCalled();
    expect(view.queryByRole('button', { name: 'Clear search' })).toBeNull();
  });

  it('Escape in an empty field is left to the page', () => {
    const outer = vi.fn();
    const view = render(<Harness initial="" onOuterKey={outer} />);
    key(view.getByRole('searchbox'), 'Escape');
    expect(outer).toHaveBeenCalledTimes(1);
  });

  it('the clear button empties it', () => {
    const view = render(<Harness initial="abc" onOuterKey={() => {}} />);
    fireEvent.click(view.getByRole('button', { name: 'Clear search' }));
    expect((view.getByRole('searchbox') as HTMLInputElement).value).toBe('');
  });
});

describe('fields and skeleton rows', () => {
  it('an error line marks the input invalid and describes it', () => {
    const view = render(<TextField label="Word" hint="Exactly like this" error="Enter the word." counter={{ text: '3/60', tone: 'warning' }} />);
    const input = view.getByLabelText('Word');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    const described = input.getAttribute('aria-describedby')!.split(' ').map((id) => document.getElementById(id)!.textContent);
    expect(described).toEqual(['Exactly like this', '3/60', 'Enter the word.']);
    expect(view.getByText('3/60').className).toContain('ql-counter-warning');
  });

  it('skeleton rows appear only once loading has lasted 200 ms', () => {
    vi.useFakeTimers();
    const view = render(<SkeletonRows count={4} height={40} />);
    act(() => void vi.advanceTimersByTime(SKELETON_DELAY_MS - 1));
    expect(view.container.querySelectorAll('.ql-skeleton-row')).toHaveLength(0);
    act(() => void vi.advanceTimersByTime(1));
    const rows = view.container.querySelectorAll<HTMLElement>('.ql-skeleton-row');
    expect(rows).toHaveLength(4);
    expect(rows[0].style.height).toBe('40px');
  });

  it('a quick answer never flashes them', () => {
    vi.useFakeTimers();
    const view = render(<SkeletonRows />);
    act(() => void vi.advanceTimersByTime(150));
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
