import { useCallback, useLayoutEffect, useRef } from "react";

/**
 * Where the focus goes when a dialog closes. Our dialogs open from the app's state (a button, a
 * shortcut, a menu item, another dialog), never through a trigger of the dialog's own, and Radix
 * gives the focus back to that trigger alone: without one it ends on the page, and the next Tab
 * starts again at the top of the window.
 */

/** The layers that open over the window and take the focus while they are open. */
const LAYER = '[role="dialog"], [role="alertdialog"], [role="menu"]';

const in_layer = (node: Element) => node.closest(LAYER) !== null;

/**
 * The control focused last outside every layer, while the focus has since only gone into layers.
 * A dialog opened from a menu item or from another dialog finds the focus on the page, its opener
 * gone with the layer that held it; the control that opened that layer is where the user was.
 */
let outside: HTMLElement | null = null;

if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      if (event.target instanceof HTMLElement && !in_layer(event.target)) outside = event.target;
    },
    true,
  );
  document.addEventListener(
    "focusout",
    (event) => {
      // Put down on the page rather than moved on: there is no place to go back to.
      if (event.relatedTarget === null && event.target === outside) outside = null;
    },
    true,
  );
}

/** The control a dialog opening now was opened from, or none when the focus was on the page. */
function opener(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return outside?.isConnected ? outside : null;
}

/**
 * For a dialog's content: records the control the dialog was opened from each time it opens, and
 * gives back the handler for Radix's close auto-focus, which returns the focus there. The focus is
 * taken back only when closing left it on the page: a dialog closed because another one opened, or
 * by an action that put the focus somewhere, leaves it where it went. Nothing is focused when the
 * dialog was opened with the focus on the page, or when its opener is no longer there.
 */
export function useDialogFocusReturn(open: boolean): (event: Event) => void {
  const from = useRef<HTMLElement | null>(null);
  const shown = useRef(false);
  // At each opening, before Radix moves the focus into the content (it does so once the content
  // has mounted). The close handler runs after the dialog has gone, so the opener is kept.
  useLayoutEffect(() => {
    if (open && !shown.current) from.current = opener();
    shown.current = open;
  }, [open]);
  return useCallback((event: Event) => {
    event.preventDefault();
    const now = document.activeElement;
    if (now !== null && now !== document.body) return;
    if (from.current?.isConnected) from.current.focus();
  }, []);
}
