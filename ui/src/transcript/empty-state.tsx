import { useLayoutEffect, useRef, type HTMLAttributes } from "react";
import { Logo } from "../components/logo";
import { Button } from "../components/button";
import { RetryButton } from "../components/retry-button";

/**
 * A notice with controls (Retry, Send again) that the user may be on when it goes: when its error
 * clears, or when the turn it waited for arrives. Removed with the focus inside, it would drop the
 * focus to the page: typed keys would go nowhere and the next Tab would start from the top, on a
 * suggestion that replaces the draft. The draft is where the user goes on, so the focus goes there
 * while the notice is still in the page.
 */
export function Notice(props: HTMLAttributes<HTMLDivElement>) {
  const own = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = own.current;
    return () => {
      if (node?.contains(document.activeElement)) document.querySelector<HTMLTextAreaElement>("[data-composer] textarea")?.focus();
    };
  }, []);
  return <div ref={own} {...props} />;
}

export const SUGGESTIONS: readonly { title: string; prompt: string }[] = [
  { title: "Open a website", prompt: "Open Safari and go to example.com, then tell me the page title." },
  { title: "Check the screen", prompt: "Take a screenshot and describe what is on the screen." },
  { title: "Summarize mail", prompt: "Open Mail and summarize the five most recent unread messages." },
  { title: "Write a note", prompt: "Open TextEdit, create a new document and type today's date." },
];

export interface EmptyStateProps {
  computer: string;
  onPick: (prompt: string) => void;
  /** The store's error: why the computer's conversations could not be read, or why a send failed. */
  error: string;
  /**
   * Whether the computer's conversations were read: without them there is no composer to fill, so
   * the error takes the place of the suggestions. Either way the error comes with a way to ask
   * again, which also lets a send that failed be tried again as it stands.
   */
  ready: boolean;
  /** Asks again; settles when the answer (or the time-out) has come. */
  onRetry: () => Promise<unknown>;
  /** The title ("" without one) of the conversation this new chat took the place of, as its computer no longer has it. */
  gone?: string | null;
  /** Given while the error tells of a message not confirmed: sends it anyway. */
  onSendAgain?: () => void;
}

/** Why the conversation that was open went. */
export function gone_text(title: string, computer: string): string {
  return `${title ? `"${title}"` : "This conversation"} is no longer on ${computer || "the computer"}.`;
}

/**
 * Beside the words of a message not confirmed: the daemon may still start its turn, so Send stays
 * held; sending it once more is the user's own choice, made knowing it may run twice.
 */
export function SendAgainButton({ onSendAgain }: { onSendAgain: () => void }) {
  return (
    <Button size="sm" variant="secondary" onClick={onSendAgain}>
      Send again
    </Button>
  );
}

/** A new chat with nothing shown yet: what an agent could do, or why nothing can be asked. */
export function EmptyState({ computer, onPick, error, ready, onRetry, gone, onSendAgain }: EmptyStateProps) {
  if (!ready && error) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-4 px-6 py-10" data-empty-error>
        <Logo size={40} />
        <p role="alert" className="max-w-[480px] text-center text-[14px] text-danger">
          {error}
        </p>
        <RetryButton onRetry={onRetry} />
      </div>
    );
  }
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-5 px-6 py-10">
      <Logo size={40} />
      {gone != null && (
        <p role="status" className="max-w-[480px] text-center text-[13px] text-muted-foreground" data-gone>
          {gone_text(gone, computer)}
        </p>
      )}
      <h2 className="text-center text-[17px] font-semibold">What should an agent do on {computer}?</h2>
      <div className="grid w-full max-w-[560px] grid-cols-2 gap-2.5">
        {SUGGESTIONS.map((s) => (
          <button
            key={s.title}
            type="button"
            onClick={() => onPick(s.prompt)}
            className="rounded-lg border border-border bg-background px-3 py-2.5 text-left hover:border-accent/50 hover:bg-muted"
          >
            <span className="block text-[13px] font-medium">{s.title}</span>
            <span className="mt-0.5 line-clamp-2 text-[12px] text-muted-foreground">{s.prompt}</span>
          </button>
        ))}
      </div>
      {error && (
        <Notice className="flex w-full max-w-[560px] items-center gap-3 rounded-lg border border-danger/30 bg-danger/10 px-3 py-2">
          <p role="alert" className="min-w-0 flex-1 text-danger">
            {error}
          </p>
          <RetryButton size="sm" onRetry={onRetry} />
          {onSendAgain && <SendAgainButton onSendAgain={onSendAgain} />}
        </Notice>
      )}
    </div>
  );
}
