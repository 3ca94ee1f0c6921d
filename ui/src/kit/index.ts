// The control kit: one implementation of each control, used by every page.
export { Button, IconButton, type ButtonProps, type ButtonSize, type ButtonVariant, type IconButtonProps } from './button';
export { KeyCaps, announcedKeys, capText, splitKeys } from './keycaps';
export { Tooltip, TOOLTIP_DELAY_MS, type TooltipPlacement } from './tooltip';
export { Dialog, type DialogProps } from './dialog';
export { Menu, MenuButton, type MenuItem, type MenuProps } from './menu';
export { Segmented, Tabs, nextEnabled, type ChoiceOption, type TabItem } from './choice';
export { SearchField, TextField, TextArea, Switch, Select, type CounterTone } from './fields';
export { SettingsGroup, SettingsRow } from './settings';
export {
  Badge,
  EmptyState,
  InlineStatus,
  SkeletonRows,
  SKELETON_DELAY_MS,
  Spinner,
  StatusDot,
  type BadgeTone,
  type DotTone,
  type StatusTone,
} from './feedback';
export { Icon, Logo, type IconName } from './icons';
export { focusableIn, modalOpen } from './focus';
export { placeMenu, placeTooltip } from './placement';
