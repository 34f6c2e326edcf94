import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent, type ReactNode } from "react";
import { ArrowUp, AtSign, CornerDownRight, ImagePlus, Square } from "lucide-react";
import type { Health } from "../daemon/health";
import { useApp, useAppStore } from "../frame/context";
import { useStore } from "../stores/store";
import { Tooltip } from "../components/tooltip";
import { Spinner } from "../components/spinner";
import { cn } from "../components/cn";
import { composer_placeholder, steer_mode, turn_choices, type TurnPrefs } from "./choices";
import {
  archived_message,
  insert_mention,
  insert_mention_at,
  insert_mention_here,
  mention_candidates,
  mention_query,
  mention_segments,
  moved_index,
  resolved_mentions,
} from "./mentions";
import { composer_text } from "./text-store";
import { images_that_fit, upload_image, uploading, ATTACHMENTS_MAX, type Attachment } from "./uploads";
import type { Naming } from "./mention-list";
import { deferred } from "../frame/deferred";
import { TurnToolbar } from "./turn-toolbar";
import { short_id, suggest_handle } from "./handles";
import type { ComposerSession, ComposerStore } from "./port";

// Shown only with attachments, or while an agent is being mentioned.
const AttachmentStrip = deferred(() => import("./attachment-strip").then((m) => m.AttachmentStrip));
const MentionList = deferred(() => import("./mention-list").then((m) => m.MentionList));
const NamingPrompt = deferred(() => import("./mention-list").then((m) => m.NamingPrompt));

const MAX_INPUT_HEIGHT = 240;
const IME_KEY_CODE = 229;

let next_key = 0;

export interface ComposerProps {
  store: ComposerStore;
  machineId: string;
  computerName: string;
  health: Health | null | undefined;
}

/** The input at the foot of a conversation: write, attach, send, steer or stop. */
export function Composer({ store, machineId, computerName, health }: ComposerProps) {
  const app = useAppStore();
  const turnPrefs = useApp((s) => s.turnPrefs) as TurnPrefs;
  const text = useStore(composer_text, (s) => s.text);
  const focusTick = useStore(composer_text, (s) => s.focusTick);
  const input = useRef<HTMLTextAreaElement>(null);
  const mirror = useRef<HTMLDivElement>(null);
  const composing = useRef(false);
  const justComposed = useRef(false);

  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [caret, setCaret] = useState(0);
  const [active, setActive] = useState(0);
  const [hiddenAt, setHiddenAt] = useState<number | null>(null);
  const [naming, setNaming] = useState<Naming | null>(null);
  const [problem, setProblem] = useState("");
  const [dragging, setDragging] = useState(false);
  // A steer or a naming already on its way: a second Enter or click must not send it again.
  const [steerSending, setSteerSending] = useState(false);
  const steerInFlight = useRef(false);
  const namingInFlight = useRef(false);
  // The "@" of the mention whose handle is being given, followed through every edit of the draft
  // meanwhile (null once an edit took it away), so the named mention replaces that "@…" wherever
  // it has moved.
  const namingAt = useRef<{ at: number | null; text: string } | null>(null);
  // The caret a draft put in by the composer itself will have; the input has not taken that draft yet.
  const putCaret = useRef<number | null>(null);
  useEffect(
    () =>
      composer_text.subscribe(() => {
        const held = namingAt.current;
        const now = composer_text.state.text;
        if (!held || held.text === now) return;
        // Where the edit went, when the texts alone leave it open, is told by the caret after it.
        const el = input.current;
        const caret = putCaret.current ?? (el && el.value === now ? el.selectionEnd : null);
        held.at = held.at === null ? null : moved_index(held.text, now, held.at, caret);
        held.text = now;
      }),
    [],
  );

  const open = store.sessionId !== null;
  const session = store.session;
  // A conversation started a moment ago is known by its list entry (fed by the daemon's events)
  // before its own record has every field: its agent must not read as unknown meanwhile.
  const listed = open ? store.sessions.find((s) => s.id === store.sessionId) : undefined;
  const choices = turn_choices({ machineId, health, session: open ? { ...listed, ...session } : null, turnPrefs });
  const steering = steer_mode(choices, store.currentTask, store.cancelling);
  const busy = store.busy;
  const collab = store.collab;
  const trimmed = text.trim();
  const upload_running = uploading(attachments);

  // Attachments are the draft's own images for this conversation; their previews end with the view.
  const held = useRef(attachments);
  held.current = attachments;
  useEffect(() => () => held.current.forEach((a) => URL.revokeObjectURL(a.preview)), []);

  useEffect(() => {
    input.current?.focus();
  }, [focusTick, store.sessionId, machineId]);

  // A message without an answer that turned out to have arrived took its text from the draft
  // (unless something else was typed since): its images went with it.
  // Only where the message was written: another conversation's images are its own draft's.
  const delivered = store.delivered?.count ?? 0;
  const deliveredSeen = useRef(delivered);
  useEffect(() => {
    if (deliveredSeen.current === delivered) return;
    deliveredSeen.current = delivered;
    if (composer_text.state.text.trim() !== "" || store.delivered?.sessionId !== store.sessionId) return;
    held.current.forEach((a) => URL.revokeObjectURL(a.preview));
    setAttachments([]);
  }, [delivered, store]);

  // A changed draft is another try: a new chat's failed send no longer holds Send back.
  const drafted = useRef(text);
  useEffect(() => {
    if (drafted.current === text) return;
    drafted.current = text;
    store.draftChanged();
  }, [text, store]);

  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_INPUT_HEIGHT)}px`;
  }, [text]);

  const query = collab ? mention_query(text, caret) : null;
  useEffect(() => {
    if (!query) setHiddenAt(null);
  }, [query?.start]); // eslint-disable-line react-hooks/exhaustive-deps
  const candidates = useMemo(
    () => (query && hiddenAt !== query.start ? mention_candidates(store.sessions, query.query, store.sessionId) : []),
    [query?.query, query?.start, hiddenAt, store.sessions, store.sessionId], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const segments = useMemo(
    () => (collab ? mention_segments(text, store.sessions, store.sessionId) : [{ kind: "text" as const, text }]),
    [collab, text, store.sessions, store.sessionId],
  );

  // The caret for a draft the composer put in itself, placed as soon as the input shows that draft:
  // placed any later (a frame later, say), it would pull the caret back over keys typed meanwhile.
  const placing = useRef<{ text: string; at: number } | null>(null);
  useLayoutEffect(() => {
    const place = placing.current;
    const el = input.current;
    if (!place || !el) return;
    placing.current = null;
    if (el.value !== place.text) return;
    el.focus();
    el.setSelectionRange(place.at, place.at);
  });

  function put(next: string, at: number) {
    // A draft the input already shows brings no render of its own: a placing left waiting for one
    // would pull the caret back at the next render (an arrow key, say), long after.
    const el = input.current;
    if (el && el.value === next && composer_text.state.text === next) {
      el.focus();
      el.setSelectionRange(at, at);
      setCaret(at);
      return;
    }
    placing.current = { text: next, at };
    putCaret.current = at;
    composer_text.setText(next);
    putCaret.current = null;
    setCaret(at);
  }

  /**
   * Puts a handle given a moment ago in place of the "@…" at `start` of the draft as it is now,
   * keeping what was typed meanwhile; when that "@" is no longer there, at the caret.
   */
  function insert_at(start: number | null, mention: string) {
    const now = composer_text.state.text;
    const el = input.current;
    const caret = el && el.value === now ? el.selectionStart : null;
    const result =
      (start === null ? null : insert_mention_at(now, start, mention, caret)) ??
      insert_mention_here(now, input.current?.selectionStart ?? now.length, mention);
    setNaming(null);
    put(result.text, result.caret);
  }

  /** Puts the mention in place of the "@…" from `start` to the caret. */
  function insert(start: number, mention: string) {
    const at = input.current?.selectionStart ?? caret;
    if (mention_query(text, at)?.start !== start) return insert_at(start, mention);
    const result = insert_mention(text, start, at, mention);
    setNaming(null);
    put(result.text, result.caret);
  }

  function pick(candidate: ComposerSession | undefined) {
    if (!candidate || candidate.archived) return;
    const q = mention_query(text, input.current?.selectionStart ?? caret);
    if (!q) return;
    if (candidate.handle) return insert(q.start, `@${candidate.handle}`);
    const taken = store.sessions.map((s) => s.handle).filter((h): h is string => !!h);
    setNaming({ session: candidate, suggestion: suggest_handle(candidate.title ?? "", taken), start: q.start });
  }

  async function name_agent() {
    if (!naming?.suggestion || namingInFlight.current) return;
    const { session: target, suggestion, start } = naming;
    namingInFlight.current = true;
    const held = { at: start as number | null, text: composer_text.state.text };
    namingAt.current = held;
    let failure: string;
    try {
      failure = await store.setHandle(target.id, suggestion, false);
    } finally {
      namingInFlight.current = false;
      namingAt.current = null;
    }
    if (failure) return setProblem(failure);
    setProblem("");
    // The draft may have changed while the handle was given: the mention goes into it as it is now.
    insert_at(held.at, `@${suggestion}`);
  }

  function add_files(files: Iterable<File>) {
    if (!choices.attachAllowed) return;
    const taken = images_that_fit(files, attachments.length);
    if (taken.length === 0) return;
    const added = taken.map((file) => ({ key: `a${++next_key}`, name: file.name || "image.png", preview: URL.createObjectURL(file) }));
    setAttachments((list) => [...list, ...added].slice(0, ATTACHMENTS_MAX));
    const base = store.baseUrl;
    added.forEach((attachment, i) => {
      upload_image(base, taken[i]).then(
        (id) => setAttachments((list) => list.map((a) => (a.key === attachment.key ? { ...a, id } : a))),
        (error: unknown) => {
          const message = error instanceof Error ? error.message : String(error);
          setAttachments((list) => list.map((a) => (a.key === attachment.key ? { ...a, error: message } : a)));
        },
      );
    });
  }

  function remove_attachment(key: string) {
    setAttachments((list) => {
      const gone = list.find((a) => a.key === key);
      if (gone) URL.revokeObjectURL(gone.preview);
      return list.filter((a) => a.key !== key);
    });
  }

  async function send() {
    const prompt = text.trim();
    if (steering && prompt) {
      if (steerInFlight.current) return;
      steerInFlight.current = true;
      setSteerSending(true);
      try {
        if (await store.steer(prompt)) composer_text.clearIf(prompt);
      } finally {
        steerInFlight.current = false;
        setSteerSending(false);
      }
      return;
    }
    if (!prompt || !store.canSend || upload_running) return;
    let mentions: string[] = [];
    if (collab) {
      const resolved = resolved_mentions(prompt, store.sessions, store.sessionId);
      if (resolved.archived.length > 0) return setProblem(archived_message(resolved.archived));
      mentions = resolved.ids;
    }
    setProblem("");
    const fresh = !open;
    const options: Parameters<ComposerStore["submit"]>[1] = {
      attachments: attachments.filter((a) => a.id).map((a) => a.id as string),
      mentions,
    };
    if (fresh) {
      if (choices.runnerName) options.runner = choices.runnerName;
      if (choices.choicesShown) {
        if (choices.model) options.model = choices.model;
        if (choices.runner?.efforts?.includes(choices.effort)) options.effort = choices.effort;
      }
    }
    if (!(await store.submit(prompt, options))) return;
    if (fresh) {
      app.clearTurnPrefs(choices.prefsKey);
      app.clearTurnPrefs(machineId);
    }
    composer_text.clearIf(prompt);
    attachments.forEach((a) => URL.revokeObjectURL(a.preview));
    setAttachments([]);
  }

  function ime(event: KeyboardEvent): boolean {
    return composing.current || justComposed.current || event.nativeEvent.isComposing || event.keyCode === IME_KEY_CODE;
  }

  function on_key(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (ime(event)) return;
    if (naming) {
      if (event.key === "Enter") {
        event.preventDefault();
        void name_agent();
        return;
      }
      if (event.key === "Tab") {
        event.preventDefault();
        insert(naming.start, `@${short_id(naming.session.id)}`);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        setNaming(null);
        return;
      }
    }
    if (candidates.length > 0 && query) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        setActive((i) => (i + step + candidates.length) % candidates.length);
        return;
      }
      if (event.key === "Enter" || event.key === "Tab") {
        event.preventDefault();
        pick(candidates[Math.min(active, candidates.length - 1)]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        setHiddenAt(query.start);
        return;
      }
    }
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  }

  function on_paste(event: ClipboardEvent<HTMLTextAreaElement>) {
    const files = [...event.clipboardData.files];
    if (files.length === 0) return;
    event.preventDefault();
    add_files(files);
  }

  function on_drop(event: DragEvent) {
    setDragging(false);
    if (event.dataTransfer.files.length === 0) return;
    event.preventDefault();
    add_files(event.dataTransfer.files);
  }

  function mention_button() {
    const el = input.current;
    const at = el?.selectionStart ?? text.length;
    const before = text.slice(0, at);
    const lead = before === "" || /\s$/.test(before) ? "@" : " @";
    put(before + lead + text.slice(el?.selectionEnd ?? at), at + lead.length);
  }

  const placeholder = composer_placeholder({
    steer: steering,
    busy,
    open,
    collab,
    handle: session?.handle,
    runnerName: choices.runnerName,
    computer: computerName,
  });

  return (
    <div className="mx-auto w-full max-w-[760px] px-4 pb-4">
      {problem && (
        <p role="alert" className="mb-1.5 px-1 text-[12px] text-danger">
          {problem}
        </p>
      )}
      <div
        data-composer
        data-dragging={dragging || undefined}
        onDragOver={(e) => {
          if (!choices.attachAllowed || !e.dataTransfer.types.includes("Files")) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={on_drop}
        className={cn(
          "relative rounded-2xl border bg-background shadow-[0_1px_3px_rgba(0,0,0,0.06),0_8px_24px_-12px_rgba(0,0,0,0.12)] transition-colors",
          dragging ? "border-accent ring-2 ring-ring" : "border-border focus-within:border-muted-foreground/40",
        )}
      >
        {naming ? (
          <NamingPrompt naming={naming} onName={() => void name_agent()} onShortId={() => insert(naming.start, `@${short_id(naming.session.id)}`)} />
        ) : (
          candidates.length > 0 && (
            <MentionList
              candidates={candidates}
              active={Math.min(active, candidates.length - 1)}
              onPick={pick}
              onHover={setActive}
            />
          )
        )}
        <AttachmentStrip attachments={attachments} onRemove={remove_attachment} />
        <div className="relative px-3.5 pt-3">
          <div
            ref={mirror}
            aria-hidden
            className="pointer-events-none absolute inset-x-3.5 top-3 overflow-hidden text-[14px] leading-[22px] break-words whitespace-pre-wrap text-transparent"
            style={{ maxHeight: MAX_INPUT_HEIGHT }}
          >
            {segments.map((s, i) =>
              s.kind === "mention" ? (
                <mark key={i} className="rounded-[4px] bg-accent-soft text-transparent">
                  {s.text}
                </mark>
              ) : (
                <span key={i}>{s.text}</span>
              ),
            )}
            {"\u200b"}
          </div>
          <textarea
            ref={input}
            aria-label="Task prompt"
            rows={1}
            value={text}
            placeholder={placeholder}
            onChange={(e) => {
              composer_text.setText(e.target.value);
              setCaret(e.target.selectionStart);
              setActive(0);
              setNaming(null);
            }}
            onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
            onScroll={(e) => {
              if (mirror.current) mirror.current.scrollTop = e.currentTarget.scrollTop;
            }}
            onKeyDown={on_key}
            onPaste={on_paste}
            onCompositionStart={() => (composing.current = true)}
            onCompositionEnd={() => {
              composing.current = false;
              justComposed.current = true;
              setTimeout(() => (justComposed.current = false), 0);
            }}
            className="relative block w-full resize-none bg-transparent text-[14px] leading-[22px] text-foreground placeholder:text-muted-foreground"
            // The rounded frame around the input shows the focus; the input's own ring would double it.
            style={{ maxHeight: MAX_INPUT_HEIGHT, outline: "none" }}
          />
        </div>
        <div className="flex items-center gap-1 px-2 pt-1.5 pb-2">
          <TurnToolbar store={store} machineId={machineId} health={health} choices={choices} open={open} />
          <div className="flex-1" />
          <input
            id="composer-files"
            type="file"
            accept="image/png,image/jpeg,image/gif,image/webp"
            multiple
            hidden
            onChange={(e) => {
              if (e.target.files) add_files(e.target.files);
              e.target.value = "";
            }}
          />
          <ToolButton
            label="Attach images"
            tip={choices.attachAllowed ? "Attach images" : "Update qeld on this computer to attach images"}
            disabled={!choices.attachAllowed || attachments.length >= ATTACHMENTS_MAX}
            onClick={() => document.getElementById("composer-files")?.click()}
          >
            <ImagePlus size={16} />
          </ToolButton>
          {collab && (
            <ToolButton label="Mention an agent" tip="Mention an agent" hint="@" onClick={mention_button}>
              <AtSign size={16} />
            </ToolButton>
          )}
          {steering && (
            <Tooltip content="Send to the running turn">
              <span>
                <button
                  type="button"
                  disabled={!trimmed || steerSending}
                  onClick={() => void send()}
                  className="inline-flex h-8 items-center gap-1.5 rounded-full border border-border px-3 text-[12px] font-medium text-foreground hover:bg-muted disabled:opacity-45"
                >
                  <CornerDownRight size={14} aria-hidden />
                  Send to running turn
                </button>
              </span>
            </Tooltip>
          )}
          {busy ? (
            <button
              type="button"
              aria-label="Stop"
              disabled={store.cancelling}
              onClick={() => void store.cancel()}
              className="ml-1 inline-flex h-8 items-center gap-1.5 rounded-full bg-foreground px-3 text-[12px] font-medium text-background hover:opacity-90 disabled:opacity-60"
            >
              {store.cancelling ? <Spinner size={13} /> : <Square size={11} fill="currentColor" aria-hidden />}
              Stop
            </button>
          ) : (
            <button
              type="button"
              aria-label="Send"
              disabled={!trimmed || !store.canSend || upload_running}
              onClick={() => void send()}
              className="ml-1 inline-flex h-8 w-8 items-center justify-center rounded-full bg-accent text-accent-foreground hover:brightness-110 disabled:opacity-35"
            >
              {store.submitting ? <Spinner size={15} /> : <ArrowUp size={17} strokeWidth={2.4} aria-hidden />}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function ToolButton({
  label,
  tip,
  hint,
  disabled,
  onClick,
  children,
}: {
  label: string;
  tip: string;
  hint?: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip
      content={
        <span className="inline-flex items-center gap-2">
          {tip}
          {hint && <kbd className="text-white/60">{hint}</kbd>}
        </span>
      }
    >
      <span className="inline-flex">
        <button
          type="button"
          aria-label={label}
          disabled={disabled}
          onClick={onClick}
          className="inline-flex h-8 w-8 items-center justify-center rounded-full text-muted-foreground hover:bg-muted hover:text-foreground disabled:opacity-40"
        >
          {children}
        </button>
      </span>
    </Tooltip>
  );
}

