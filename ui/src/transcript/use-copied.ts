import { useCallback, useEffect, useRef, useState } from "react";
import { copy_text } from "./clipboard";

export const COPIED_FEEDBACK_MS = 1200;

/** Copies text and reports `true` for the 1200 ms of feedback that follows. */
export function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback((text: string) => {
    void copy_text(text).then((ok) => {
      if (!ok) return;
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_FEEDBACK_MS);
    });
  }, []);
  return [copied, copy];
}
