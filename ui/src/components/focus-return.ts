import { useCallback, useRef } from "react";

/**
 * For a field that opens in place of the button that opened it: when the field closes, the focus
 * goes back to that button, but only while the focus is still in the field or was dropped to the
 * page. A save ends when the daemon answers, and must not take the focus from wherever the user has
 * gone meanwhile.
 */
export function useFocusReturn<Field extends HTMLElement>() {
  const field = useRef<Field>(null);
  const returning = useRef(false);
  /** Called just before the field closes. */
  const closing = useCallback(() => {
    const now = document.activeElement;
    returning.current = now === null || now === document.body || (field.current?.contains(now) ?? false);
  }, []);
  /** The ref of the button that opens the field. */
  const opener = useCallback((node: HTMLElement | null) => {
    if (node && returning.current) {
      returning.current = false;
      node.focus();
    }
  }, []);
  return { field, closing, opener };
}
