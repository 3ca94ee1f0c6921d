// Where floating things go: tooltips and menus, from the anchor's box and the window's size.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export type TooltipPlacement = 'top' | 'bottom' | 'left' | 'right';

export const TOOLTIP_GAP = 6;
export const TOOLTIP_MARGIN = 8;
export const MENU_GAP = 4;
export const MENU_MARGIN = 8;

function clamp(value: number, min: number, max: number): number {
  return Math.max(min, Math.min(value, Math.max(min, max)));
}

/**
 * Places a tooltip 6 px from its anchor and 8 px inside the window. "bottom"
 * flips to "top" when there is no room below but room above; "top" flips to
 * "bottom" when there is no room above; "left" and "right" centre vertically.
 */
export function placeTooltip(
  anchor: Box,
  tip: Size,
  view: Size,
  wanted: TooltipPlacement,
): { left: number; top: number; placement: TooltipPlacement } {
  const below = anchor.top + anchor.height + TOOLTIP_GAP;
  const above = anchor.top - TOOLTIP_GAP - tip.height;
  const roomBelow = below + tip.height <= view.height - TOOLTIP_MARGIN;
  const roomAbove = above >= TOOLTIP_MARGIN;

  let placement = wanted;
  if (wanted === 'bottom' && !roomBelow && roomAbove) placement = 'top';
  else if (wanted === 'top' && !roomAbove) placement = 'bottom';

  const maxLeft = view.width - TOOLTIP_MARGIN - tip.width;
  const maxTop = view.height - TOOLTIP_MARGIN - tip.height;
  if (placement === 'top' || placement === 'bottom') {
    const left = clamp(anchor.left + anchor.width / 2 - tip.width / 2, TOOLTIP_MARGIN, maxLeft);
    const top = clamp(placement === 'bottom' ? below : above, TOOLTIP_MARGIN, maxTop);
    return { left, top, placement };
  }
  const top = clamp(anchor.top + anchor.height / 2 - tip.height / 2, TOOLTIP_MARGIN, maxTop);
  const side = placement === 'right' ? anchor.left + anchor.width + TOOLTIP_GAP : anchor.left - TOOLTIP_GAP - tip.width;
  return { left: clamp(side, TOOLTIP_MARGIN, maxLeft), top, placement };
}

/**
 * Places a menu 4 px under its anchor, or above it when the room below is
 * too small for the menu and there is more room above; 8 px from the window's
 * edges; its height limited to the room on the chosen side.
 */
export function placeMenu(
  anchor: Box,
  menu: Size,
  view: Size,
  align: 'start' | 'end' = 'start',
): { left: number; top: number; maxHeight: number; above: boolean } {
  const roomBelow = view.height - MENU_MARGIN - (anchor.top + anchor.height + MENU_GAP);
  const roomAbove = anchor.top - MENU_GAP - MENU_MARGIN;
  const above = menu.height > roomBelow && roomAbove > roomBelow;
  const maxHeight = Math.max(0, above ? roomAbove : roomBelow);
  const height = Math.min(menu.height, maxHeight);
  const top = above ? anchor.top - MENU_GAP - height : anchor.top + anchor.height + MENU_GAP;
  const wantedLeft = align === 'end' ? anchor.left + anchor.width - menu.width : anchor.left;
  const left = clamp(wantedLeft, MENU_MARGIN, view.width - MENU_MARGIN - menu.width);
  return { left, top, maxHeight, above };
}
