import { useEffect, useRef, useState } from "react";
import { highlight, type CodeToken } from "./highlighter";
import { CopyButton } from "../components/copy-button";

/** A block that keeps changing (a reply streaming into it) is coloured again at most this often. */
export const HIGHLIGHT_GAP_MS = 200;

type Coloured = { code: string; language: string; lines: CodeToken[][] };

/**
 * The lines of `code` that have colours, and the text after them that has none yet. A growing
 * block keeps the colours of its earlier text's whole lines (a line's colours depend only on the
 * lines before it) and shows what came after as plain text until it is coloured again.
 */
export function coloured_part(code: string, language: string, done: Coloured | null): { lines: CodeToken[][]; rest: string } {
  if (!done || done.language !== language) return { lines: [], rest: code };
  if (done.code === code) return { lines: done.lines, rest: "" };
  if (!code.startsWith(done.code)) return { lines: [], rest: code };
  const whole = done.code.lastIndexOf("\n") + 1;
  return { lines: done.lines.slice(0, -1), rest: code.slice(whole) };
}

/**
 * Colours for a block, computed off the drawing of the block: at once for a block that appears,
 * then at most once per `HIGHLIGHT_GAP_MS` while it grows, and always for its final text.
 */
function useColours(code: string, language: string): Coloured | null {
  const [done, setDone] = useState<Coloured | null>(null);
  const lastRun = useRef(Number.NEGATIVE_INFINITY);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    const run = () => {
      lastRun.current = performance.now();
      highlight(code, language).then(
        // A result for text that has grown since still colours its whole lines.
        (lines) => mounted.current && setDone({ code, language, lines }),
        () => {}, // a failure keeps the plain text
      );
    };
    const wait = lastRun.current + HIGHLIGHT_GAP_MS - performance.now();
    if (wait <= 0) {
      run();
      return;
    }
    const timer = setTimeout(run, wait);
    return () => clearTimeout(timer);
  }, [code, language]);
  return done;
}

/** A fenced code block: plain text at once, coloured when its grammar has arrived. */
export function CodeBlock({ code, language }: { code: string; language: string }) {
  const { lines, rest } = coloured_part(code, language, useColours(code, language));

  return (
    <div className="code-block my-2 overflow-hidden rounded-lg border border-border bg-code" data-language={language || "text"}>
      <div className="flex h-7 items-center justify-between border-b border-border px-3 text-[11px] text-muted-foreground">
        <span className="font-mono">{language || "text"}</span>
        <CopyButton text={code} label="Copy" className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted hover:text-foreground" />
      </div>
      <pre className="overflow-x-auto px-3 py-2 font-mono text-[12px] leading-[1.55]">
        <code data-highlighted={rest === "" && lines.length > 0 ? "true" : "false"}>
          {lines.map((line, i) => (
            <span key={i} className="block min-h-[1.55em]">
              {line.map((token, j) => (
                <span key={j} className="shiki-token" style={{ "--shiki-light": token.light, "--shiki-dark": token.dark } as React.CSSProperties}>
                  {token.content}
                </span>
              ))}
            </span>
          ))}
          {rest}
        </code>
      </pre>
    </div>
  );
}
