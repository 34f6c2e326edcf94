import { useCallback, useEffect, useRef, useState } from "react";
import { copy_text } from "./clipboard";

export const COPIED_FEEDBACK_MS = 1200;

/** Copies text and reports `true` for the `ms` of "Copied" feedback that follow. */
export function useCopied(ms = COPIED_FEEDBACK_MS): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback((text: string) => {
    void copy_text(text).then((ok) => {
      if (!ok) return;
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), ms);
    });
  }, [ms]);
  return [copied, copy];
}
