import { Check, Copy } from "lucide-react";
import { useCopied } from "./use-copied";

/** A small text button that copies `text` and reads "Copied" (with a check) for a moment after. */
export function CopyButton({ text, label, className }: { text: string; label: string; className: string }) {
  const [copied, copy] = useCopied();
  return (
    <button type="button" className={className} onClick={() => copy(text)}>
      {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
      {copied ? "Copied" : label}
    </button>
  );
}
