import { useId, useState, type ReactNode } from "react";
import { Monitor } from "lucide-react";
import type { Question } from "../conversations/types";
import { NeedsYouGlyph } from "../badges/badges";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { text_of, texts_of } from "./records";

/** What answering sends: {approved, answer?} for an approval, {answer} for a question. */
export type AnswerBody = { approved: boolean; answer?: string } | { answer: string };

export type AnswerFn = (question: Question, body: AnswerBody) => Promise<boolean>;

/** The body of an approval; a blank note is left out. */
export function approval_body(approved: boolean, note: string): AnswerBody {
  const answer = note.trim();
  return answer ? { approved, answer } : { approved };
}

/** The one line that replaces the controls once a question is no longer pending. */
export function settled_line(question: Question): { text: string; tone?: "success" | "danger" } {
  const approval = question.kind === "approval";
  switch (question.status) {
    case "answered":
      if (!approval) return { text: `You answered: ${question.answer ?? ""}` };
      return {
        text: (question.approved ? "Approved" : "Denied") + (question.answer ? ` · “${question.answer}”` : ""),
        tone: question.approved ? "success" : "danger",
      };
    case "expired":
      return { text: approval ? "No answer in time · denied" : "No answer in time" };
    default:
      return { text: "Cancelled" };
  }
}

function Settled({ question }: { question: Question }) {
  const line = settled_line(question);
  return (
    <div className="rounded-lg border border-border px-3 py-2">
      <p className="whitespace-pre-wrap">{text_of(question.text, "a question's text")}</p>
      <p className={cn("mt-1 text-[12px] text-muted-foreground", line.tone === "success" && "text-success", line.tone === "danger" && "text-danger")}>
        {line.text}
      </p>
    </div>
  );
}

/**
 * A question or approval of the agent, answered in place. The Needs you view passes its own header
 * and answer function; the transcript uses the store's. With `unavailable`, the reason no answer can
 * be sent now, the question shows with its controls held and that reason beneath them.
 */
export function QuestionCard({
  question,
  answer,
  header,
  onLookAtScreen,
  unavailable,
}: {
  question: Question;
  answer: AnswerFn;
  header?: ReactNode;
  onLookAtScreen?: () => void;
  unavailable?: string;
}) {
  const [sending, setSending] = useState(false);
  const reason = useId();
  const [note, setNote] = useState("");
  const [replying, setReplying] = useState(false);
  const [typed, setTyped] = useState("");
  if (question.status !== "pending") return <Settled question={question} />;

  const approval = question.kind === "approval";
  const options = texts_of(question.options, "a question's options");
  const details = text_of(question.details, "a question's details");
  // While an answer is on its way the buttons are busy rather than disabled: a disabled button
  // drops the focus to the page, and the one pressed from the keyboard must keep it, ring and all,
  // for another try when the answer fails. An answer that cannot be sent now holds them the same
  // way, so a computer that goes away under the focus does not take the focus with it.
  const held = sending || unavailable !== undefined;
  const describe = unavailable !== undefined ? reason : undefined;
  const send = async (body: AnswerBody) => {
    if (held) return;
    setSending(true);
    try {
      await answer(question, body);
    } finally {
      setSending(false);
    }
  };
  const send_typed = () => {
    const text = typed.trim();
    if (text) void send({ answer: text });
  };
  const look = onLookAtScreen && (
    <Button variant="ghost" size="sm" busy={held} aria-describedby={describe} onClick={onLookAtScreen}>
      <Monitor size={13} aria-hidden /> Look at the screen
    </Button>
  );

  return (
    <section aria-label="The agent is waiting for you" className="rounded-lg border border-warning/40 bg-warning/5 px-3 py-2.5" data-question={question.id}>
      {header ?? (
        <div className="flex items-center gap-2 text-[12px] font-semibold text-warning">
          <NeedsYouGlyph />
          {approval ? "Approval needed" : "Question"}
        </div>
      )}
      <p className="mt-1.5 whitespace-pre-wrap">{text_of(question.text, "a question's text")}</p>
      {details && <p className="mt-1 whitespace-pre-wrap text-[12px] text-muted-foreground">{details}</p>}
      {approval ? (
        <>
          {replying && (
            <input
              className="mt-2 h-8 w-full rounded-md border border-border bg-background px-2 text-[13px] focus:border-accent focus:outline-none"
              placeholder="Note for the agent, sent with Approve or Deny"
              aria-label="Note for the agent"
              value={note}
              disabled={held}
              autoFocus
              onChange={(e) => setNote(e.target.value)}
            />
          )}
          <div className="mt-2 flex flex-wrap items-center gap-1.5">
            <Button size="sm" busy={held} aria-describedby={describe} onClick={() => void send(approval_body(true, note))}>
              Approve
            </Button>
            <Button size="sm" variant="secondary" busy={held} aria-describedby={describe} onClick={() => void send(approval_body(false, note))}>
              Deny
            </Button>
            {!replying && (
              <Button size="sm" variant="ghost" busy={held} aria-describedby={describe} onClick={() => setReplying(true)}>
                Reply…
              </Button>
            )}
            {look}
          </div>
        </>
      ) : (
        <>
          {(options.length > 0 || onLookAtScreen) && (
            <div className="mt-2 flex flex-wrap items-center gap-1.5">
              {options.map((option, i) => (
                <Button key={`${i}:${option}`} size="sm" variant={i === 0 ? "default" : "secondary"} busy={held} aria-describedby={describe} onClick={() => void send({ answer: option })}>
                  {option}
                </Button>
              ))}
              {look}
            </div>
          )}
          {(question.allowText || options.length === 0) && (
            <div className="mt-2 flex gap-1.5">
              <input
                className="h-8 min-w-0 flex-1 rounded-md border border-border bg-background px-2 text-[13px] focus:border-accent focus:outline-none"
                placeholder={options.length > 0 ? "Or type another answer" : "Type your answer"}
                aria-label={options.length > 0 ? "Or type another answer" : "Type your answer"}
                value={typed}
                disabled={held}
                onChange={(e) => setTyped(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                    e.preventDefault();
                    send_typed();
                  }
                }}
              />
              <Button size="sm" disabled={!typed.trim()} busy={held} aria-describedby={describe} onClick={send_typed}>
                Send
              </Button>
            </div>
          )}
        </>
      )}
      {unavailable !== undefined && (
        <p id={reason} className="mt-2 text-[12px] text-muted-foreground">
          {unavailable}
        </p>
      )}
    </section>
  );
}
