import { ArrowLeft, ClipboardPaste } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent, type KeyboardEvent, type ReactNode } from "react";
import { log } from "../bridge/app-log";
import { read_clipboard_text } from "../bridge/preview";
import { Button } from "../components/button";
import { Dialog } from "../components/dialog";
import { IconButton } from "../components/icon-button";
import { Spinner } from "../components/spinner";
import { TextField } from "../components/text-field";
import { toast } from "../components/toaster";
import { useApp, useAppStore } from "../frame/context";
import {
  address_kind,
  default_computer_name,
  host_text,
  label_for_new_address,
  same_origin,
} from "./addresses";
import { check_device_name, default_device_name, parse_pairing_link, type PairingLink } from "./link";
import { local_supported, useLocalStatus } from "./local";
import { pair } from "./pair";
import type { Machine } from "../stores/app-state";
import { INSTALL_URL } from "../settings";
import { LocalSetupCard } from "../local-daemon";
import { ProxyWarning } from "./proxy-warning";
import { useCopied } from "../components/use-copied";

type Step = "link" | "confirm" | "local";

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The add-computer dialog, mounted while `addOpen`; each opening starts from a fresh state. */
export function AddComputerDialog() {
  const open = useApp((s) => s.addOpen);
  return open ? <AddComputer /> : null;
}

function AddComputer() {
  const app = useAppStore();
  const addFor = useApp((s) => s.addFor);
  const addStart = useApp((s) => s.addStart);
  const target = useApp((s) => (addFor ? s.machines.find((m) => m.id === addFor) : undefined));
  const [step, setStep] = useState<Step>(addStart ?? "link");
  const [link, setLink] = useState<PairingLink | null>(null);
  const [linkText, setLinkText] = useState("");
  // A pairing under way keeps the user on its step, where its outcome shows.
  const [pairing, setPairing] = useState(false);
  // The look at the clipboard, made once per opening. Its answer is applied by whichever run of
  // the effect is current when it arrives: React's development mode runs effects twice, and the
  // first run's clean-up must not throw the answer away.
  const clipboard = useRef<{ read: Promise<string>; applied: boolean } | null>(null);

  const close = () => app.set({ addOpen: false, addFor: null, addStart: null });
  const finish = (id: string) => {
    app.selectMachine(id);
    close();
    const name = app.machine(id)?.name;
    if (name) toast.success(`${name} is ready`);
  };
  const confirm = (parsed: PairingLink) => {
    setLink(parsed);
    setStep("confirm");
  };

  // Once per opening, when the link step first shows: a pairing link on the clipboard skips it.
  useEffect(() => {
    if (step !== "link") return;
    clipboard.current ??= { read: read_clipboard_text().catch(() => ""), applied: false };
    const look = clipboard.current;
    if (look.applied) return;
    let live = true;
    void look.read.then((text) => {
      if (!live || look.applied) return;
      look.applied = true;
      try {
        confirm(parse_pairing_link(text));
        setLinkText(text.trim());
      } catch {
        // anything but a pairing link is left alone
      }
    });
    return () => {
      live = false;
    };
  }, [step]);

  let title: string;
  let leading: ReactNode = null;
  let body;
  if (step === "confirm" && link) {
    const computer = target ?? app.state.machines.find((m) => m.serverId !== undefined && m.serverId === link.serverId);
    title = confirm_heading(computer, link);
    leading = (
      <IconButton
        label="Back to the link"
        size="icon-sm"
        icon={<ArrowLeft size={16} />}
        disabled={pairing}
        onClick={() => setStep("link")}
        className="-ml-1.5"
      />
    );
    body = (
      <ConfirmStep
        link={link}
        computer={computer}
        onBack={() => setStep("link")}
        onBusy={setPairing}
        onDone={finish}
      />
    );
  } else if (step === "local") {
    title = "Start with this computer";
    // Offered only where a daemon can run here; the card itself shows nothing otherwise.
    body = (
      <div className="mt-4">
        <LocalSetupCard onDone={finish} onCancel={close} />
      </div>
    );
  } else {
    title = target ? `Pair ${target.name} again` : "Add a computer";
    body = (
      <LinkStep
        target={target}
        text={linkText}
        onText={setLinkText}
        onLink={confirm}
        onLocal={() => setStep("local")}
      />
    );
  }

  return (
    <Dialog
      open
      onOpenChange={(next) => !next && close()}
      title={title}
      leading={leading}
      description={step === "link" ? (target ? "Or add another of its addresses, such as its Tailscale one." : "A Mac or Linux computer running qeld.") : undefined}
      className="w-[520px] max-w-[92%]"
    >
      {body}
    </Dialog>
  );
}

function adds_address(computer: Machine | undefined, link: PairingLink): boolean {
  return (
    !!computer &&
    computer.serverId !== undefined &&
    computer.serverId === link.serverId &&
    !computer.addresses.some((a) => same_origin(a.url, link.origin))
  );
}

function confirm_heading(computer: Machine | undefined, link: PairingLink): string {
  if (computer && adds_address(computer, link)) return `Add an address to ${computer.name}?`;
  if (computer) return `Pair ${computer.name} again?`;
  return "Pair with this computer?";
}

function LinkStep({
  target,
  text,
  onText,
  onLink,
  onLocal,
}: {
  target: Machine | undefined;
  text: string;
  onText: (text: string) => void;
  onLink: (link: PairingLink) => void;
  onLocal: () => void;
}) {
  const status = useLocalStatus();
  const hasLocal = useApp((s) => s.machines.some((m) => m.local));
  const [error, setError] = useState("");
  const [copied, copy] = useCopied(1500);
  const [others, setOthers] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => input.current?.focus(), []);

  const take = (raw: string) => {
    const trimmed = raw.trim();
    if (trimmed === "") return setError("");
    try {
      onLink(parse_pairing_link(trimmed));
    } catch (e) {
      setError(message_of(e));
    }
  };
  const take_clipboard = async () => {
    try {
      const pasted = await read_clipboard_text();
      onText(pasted);
      take(pasted);
    } catch (e) {
      setError(message_of(e));
    }
  };
  const on_key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter") {
      e.preventDefault();
      take(e.currentTarget.value);
    } else if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "v") {
      e.preventDefault();
      void take_clipboard();
    }
  };
  const on_drop = (e: DragEvent) => {
    const dropped = e.dataTransfer.getData("text/plain") || e.dataTransfer.getData("text");
    if (!dropped) return;
    e.preventDefault();
    onText(dropped);
    take(dropped);
  };

  return (
    <div className="mt-4 flex flex-col gap-4" onDragOver={(e) => e.preventDefault()} onDrop={on_drop}>
      {!target && local_supported(status.data) && !hasLocal && (
        <button
          type="button"
          onClick={onLocal}
          className="rounded-lg border border-border p-3 text-left hover:bg-muted"
        >
          <div className="font-medium">This computer</div>
          <div className="text-muted-foreground">Run your agents here: Qel installs or starts qeld and connects to it.</div>
        </button>
      )}
      <section className="flex flex-col gap-1.5">
        <div className="text-muted-foreground">1. On that computer, run</div>
        <div className="flex items-center gap-2">
          <code className="flex-1 rounded-md bg-code px-2.5 py-1.5">qeld link</code>
          <Button
            size="sm"
            variant="secondary"
            onClick={() => copy("qeld link")}
          >
            {copied ? "Copied" : "Copy"}
          </Button>
        </div>
      </section>
      <section className="flex flex-col gap-1.5">
        <label htmlFor="pairing-link" className="text-muted-foreground">
          2. Paste the link it prints
        </label>
        <div className="flex items-center gap-2">
          <TextField
            id="pairing-link"
            ref={input}
            value={text}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            className="font-mono"
            placeholder="https://…/pair#v=1&serverId=…&invite=…"
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? "pairing-link-error" : undefined}
            onChange={(e) => {
              onText(e.target.value);
              setError("");
            }}
            onKeyDown={on_key}
            onPaste={(e) => {
              e.preventDefault();
              void take_clipboard();
            }}
          />
          <Button size="sm" variant="secondary" onClick={() => void take_clipboard()}>
            <ClipboardPaste size={14} aria-hidden />
            Paste
          </Button>
        </div>
        {error && (
          <p id="pairing-link-error" role="alert" className="text-[12px] text-danger">
            {error}
          </p>
        )}
      </section>
      <div className="flex flex-col gap-1.5 text-[12px] text-muted-foreground">
        <div className="flex items-center justify-between">
          <a href={INSTALL_URL} target="_blank" rel="noreferrer" className="text-accent hover:underline">
            No qeld there yet? Install it ↗
          </a>
          <button type="button" aria-expanded={others} onClick={() => setOthers(!others)} className="hover:text-foreground">
            Other addresses
          </button>
        </div>
        {others && (
          <p>
            <code>qeld link</code> uses the remote address set up with <code>qeld remote</code>, else the local network.{" "}
            <code>qeld link --lan</code> picks the local network, <code>--url ADDRESS</code> any other.
          </p>
        )}
      </div>
    </div>
  );
}

function ConfirmStep({
  link,
  computer,
  onBack,
  onBusy,
  onDone,
}: {
  link: PairingLink;
  computer: Machine | undefined;
  onBack: () => void;
  onBusy: (busy: boolean) => void;
  onDone: (id: string) => void;
}) {
  const app = useAppStore();
  const [name, setName] = useState(computer?.name ?? default_computer_name(link.origin));
  const [nameEdited, setNameEdited] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const beforeRename = useRef({ name, edited: false });
  const [device, setDevice] = useState(default_device_name);
  const [deviceOpen, setDeviceOpen] = useState(false);
  const [confirmedOther, setConfirmedOther] = useState(false);
  const [busy, setBusyHere] = useState(false);
  const [error, setError] = useState("");
  // The dialog may be closed while the pairing runs: its end then belongs to no opening.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  const setBusy = (on: boolean) => {
    setBusyHere(on);
    onBusy(on);
  };

  const different = !!computer && computer.serverId !== undefined && computer.serverId !== link.serverId;
  const adding = adds_address(computer, link);
  const deviceProblem = check_device_name(device);
  const label = adding && computer ? label_for_new_address(computer, link.origin) : address_kind(link.origin);
  const action = adding ? "Add address" : computer ? "Pair again" : "Pair";
  const ready = name.trim() !== "" && !deviceProblem && (!different || confirmedOther);

  const run = async () => {
    setBusy(true);
    setError("");
    try {
      const answer = await pair(link, device);
      const id = await app.completePairing({ ...answer, id: computer?.id, name: name.trim(), origin: link.origin });
      if (!computer && !nameEdited && answer.computerName) app.saveMachine({ id, name: answer.computerName });
      if (computer && nameEdited) app.saveMachine({ id, name });
      if (open.current) onDone(id);
    } catch (e) {
      if (!open.current) return log(`pairing with ${link.origin} failed: ${message_of(e)}`, "error");
      setError(message_of(e));
      setBusy(false);
    }
  };

  return (
    <div className="mt-3 flex flex-col gap-3">
      <div className="rounded-lg border border-border p-3">
        {renaming ? (
          <TextField
            autoFocus
            aria-label="Computer name"
            data-own-escape
            maxLength={80}
            value={name}
            onChange={(e) => {
              setName(e.target.value);
              setNameEdited(true);
            }}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === "Enter") {
                e.preventDefault();
                setRenaming(false);
              } else if (e.key === "Escape") {
                // Escape undoes this rename and leaves the dialog open.
                e.preventDefault();
                setName(beforeRename.current.name);
                setNameEdited(beforeRename.current.edited);
                setRenaming(false);
              }
            }}
            onBlur={() => setRenaming(false)}
          />
        ) : (
          <div className="flex items-center justify-between gap-2">
            <span className="truncate font-medium" data-testid="computer-name">
              {name.trim() || "Untitled"}
            </span>
            <Button
              size="sm"
              variant="ghost"
              onClick={() => {
                beforeRename.current = { name, edited: nameEdited };
                setRenaming(true);
              }}
            >
              Rename
            </Button>
          </div>
        )}
        <div className="mt-1 text-[12px] text-muted-foreground" data-testid="link-origin">
          <span className="font-mono">{host_text(link.origin)}</span> · {label} ·
          {link.insecure ? <span className="text-warning"> not encrypted</span> : " HTTPS"}
        </div>
      </div>
      {link.insecure && (
        <p className="text-[12px] text-muted-foreground">
          Plain HTTP: use it only on a trusted network or a Tailscale or VPN address.
        </p>
      )}
      {adding && computer && (
        <p className="text-[12px] text-muted-foreground">
          Qel uses this address from now on; switch with the address chip next to {computer.name} in the sidebar.
        </p>
      )}
      {different && computer && (
        <label className="flex items-start gap-2 text-[12px]">
          <input type="checkbox" autoFocus checked={confirmedOther} onChange={(e) => setConfirmedOther(e.target.checked)} />
          <span>
            This link is for a different computer than {computer.name}. Pairing replaces its addresses.
          </span>
        </label>
      )}
      <div className="flex flex-col gap-1.5">
        <button
          type="button"
          aria-expanded={deviceOpen}
          onClick={() => setDeviceOpen(!deviceOpen)}
          className="self-start text-[12px] text-muted-foreground hover:text-foreground"
        >
          Shown there as “{device.trim() ? device : "…"}”
        </button>
        {deviceOpen && (
          <>
            <TextField
              aria-label="Name of this device"
              maxLength={128}
              value={device}
              onChange={(e) => setDevice(e.target.value)}
            />
            <p className={deviceProblem ? "text-[12px] text-danger" : "text-[12px] text-muted-foreground"}>
              {deviceProblem || "The name of this app in that computer's list of devices."}
            </p>
          </>
        )}
      </div>
      {error && (
        <div className="flex flex-col gap-1">
          <p role="alert" className="text-[12px] text-danger">
            {error}
          </p>
          <ProxyWarning origin={link.origin} />
        </div>
      )}
      <div className="mt-1 flex justify-end gap-2">
        {/* Busy rather than disabled while the pairing runs: the button pressed keeps the focus,
            with its ring, for the next try after a failure. */}
        <Button variant="secondary" busy={busy} onClick={onBack}>
          Back
        </Button>
        {/* The step opens on what it asks for: the action, or first the check box that holds it back. */}
        <Button autoFocus={!different} disabled={!ready} busy={busy} onClick={() => void run()}>
          {busy && <Spinner />}
          {action}
        </Button>
      </div>
    </div>
  );
}
