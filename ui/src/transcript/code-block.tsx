import { useEffect, useState } from "react";
import { Check, Copy } from "lucide-react";
import { highlight, type CodeToken } from "./highlighter";
import { useCopied } from "../components/use-copied";

/** A fenced code block: plain text at once, coloured when its grammar has arrived. */
export function CodeBlock({ code, language }: { code: string; language: string }) {
  const [tokens, setTokens] = useState<CodeToken[][] | null>(null);
  const [copied, copy] = useCopied();

  useEffect(() => {
    let current = true;
    setTokens(null);
    highlight(code, language).then(
      (lines) => current && setTokens(lines),
      () => {}, // a failure keeps the plain text
    );
    return () => {
      current = false;
    };
  }, [code, language]);

  return (
    <div className="code-block my-2 overflow-hidden rounded-lg border border-border bg-code" data-language={language || "text"}>
      <div className="flex h-7 items-center justify-between border-b border-border px-3 text-[11px] text-muted-foreground">
        <span className="font-mono">{language || "text"}</span>
        <button
          type="button"
          className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted hover:text-foreground"
          onClick={() => copy(code)}
        >
          {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <pre className="overflow-x-auto px-3 py-2 font-mono text-[12px] leading-[1.55]">
        <code data-highlighted={tokens ? "true" : "false"}>
          {tokens
            ? tokens.map((line, i) => (
                <span key={i} className="block min-h-[1.55em]">
                  {line.map((token, j) => (
                    <span key={j} className="shiki-token" style={{ "--shiki-light": token.light, "--shiki-dark": token.dark } as React.CSSProperties}>
                      {token.content}
                    </span>
                  ))}
                </span>
              ))
            : code}
        </code>
      </pre>
    </div>
  );
}
