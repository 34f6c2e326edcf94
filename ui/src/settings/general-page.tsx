import { useEffect, useState } from "react";
import { log } from "../bridge/app-log";
import { secret_storage_info, PREVIEW_CREDENTIAL_LABEL, type SecretStorageInfo } from "../bridge/preview";
import { is_mac } from "../bridge/shell";
import { Button } from "../components/button";
import { Logo } from "../components/logo";
import { Spinner } from "../components/spinner";
import { useAppStore } from "../frame/context";
import { shortcut_label, mod_label } from "../frame/shortcut";
import { SITE_URL } from "../settings";
import { useStore } from "../stores/store";
import { size_text } from "./format";
import { PageTitle, Row, Section } from "./parts";
import { turnBusy } from "./turn-busy";
import { updates } from "./update-state";

const message_of = (error: unknown) => (error instanceof Error ? error.message : String(error));

function AboutCard() {
  const state = useStore(updates, (s) => s);
  const busy = useStore(turnBusy, (b) => b);
  const inShell = updates.in_shell;
  const { phase } = state;
  let line = state.currentVersion ? `Version ${state.currentVersion}` : inShell ? "" : "Browser preview";
  if (phase === "current") line += " · Up to date";
  if (phase === "available" && state.update) line += ` · ${state.update.version} available`;
  const checking = phase === "checking";
  return (
    <div className="flex items-center gap-3 rounded-lg border border-border p-3">
      <Logo size={40} />
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="font-semibold">Qel</span>
        <span className="text-[12px] text-muted-foreground" data-testid="about-line">
          {line}
        </span>
        {state.error && <span className="text-[12px] text-danger">{state.error}</span>}
      </div>
      {phase === "available" ? (
        <Button disabled={busy} onClick={() => void updates.install()}>
          Install and restart
        </Button>
      ) : (
        <Button
          variant="secondary"
          disabled={!inShell || phase === "disabled" || checking || phase === "installing" || phase === "installed"}
          onClick={() => void updates.check()}
        >
          {checking && <Spinner />} Check for updates
        </Button>
      )}
    </div>
  );
}

function SavedCopies() {
  const app = useAppStore();
  const [size, setSize] = useState<number | null | undefined>(undefined);
  const [clearing, setClearing] = useState(false);
  const read = () =>
    app.services.history.size().then(
      (n) => setSize(n),
      () => setSize(null),
    );
  useEffect(() => void read(), []);
  const clear = async () => {
    setClearing(true);
    try {
      await app.services.history.clear();
    } catch (error) {
      log(`clearing the local copy failed: ${message_of(error)}`, "error");
    }
    await read();
    setClearing(false);
  };
  const detail = size === undefined ? "…" : size === null ? "Size unknown" : `${size_text(size)} of 500 MB`;
  return (
    <Row label="Saved copies" detail={detail}>
      <Button size="sm" variant="secondary" disabled={clearing || !size} onClick={() => void clear()}>
        Clear saved copies
      </Button>
    </Row>
  );
}

function credential_text(info: SecretStorageInfo | null | undefined, inShell: boolean): string {
  if (!inShell) return PREVIEW_CREDENTIAL_LABEL;
  if (info?.backend === "file") return "Encrypted file";
  return is_mac() ? "Keychain" : "System keyring";
}

function PairingCredentials() {
  const [info, setInfo] = useState<SecretStorageInfo | null | undefined>(undefined);
  useEffect(() => {
    secret_storage_info().then(setInfo, () => setInfo(null));
  }, []);
  const path = info?.backend === "file" ? info.path : null;
  return (
    <Row label="Pairing credentials" detail={path ?? undefined}>
      <span className="text-muted-foreground">{credential_text(info, updates.in_shell)}</span>
    </Row>
  );
}

const SHORTCUTS: [string, string][] = [
  ["Search or ask an agent", shortcut_label("K")],
  ["New chat", shortcut_label("N")],
  ["Open a recent conversation", `${mod_label()} and 1–9`],
  ["Hide or show the sidebar", shortcut_label("B")],
  ["Hide or show the side panel", shortcut_label("B", true)],
  ["Take control of the screen", shortcut_label("C", true)],
  ["Release control", "Esc"],
  ["Settings", shortcut_label(",")],
];

export function GeneralPage({ onLog, onLicenses }: { onLog: () => void; onLicenses: () => void }) {
  return (
    <div className="flex flex-col gap-5">
      <PageTitle>General</PageTitle>
      <AboutCard />
      <Section title="Updates">
        <Row label="Qel updates" detail="Checked at launch; stable releases only">
          <span className="text-muted-foreground">Automatic</span>
        </Row>
      </Section>
      <Section title="Conversations">
        <SavedCopies />
        <PairingCredentials />
      </Section>
      <Section title="Keyboard shortcuts">
        {SHORTCUTS.map(([label, keys]) => (
          <Row key={label} label={label}>
            <kbd className="rounded border border-border bg-muted px-1.5 text-[12px]">{keys}</kbd>
          </Row>
        ))}
      </Section>
      <Section title="Help">
        <Row label="App log">
          <Button size="sm" variant="secondary" onClick={onLog}>
            Open the app log
          </Button>
        </Row>
        <Row label="What is Qel?">
          <a href={SITE_URL} target="_blank" rel="noreferrer" className="text-accent hover:underline">
            {new URL(SITE_URL).host} ↗
          </a>
        </Row>
        <Row label="Licenses">
          <Button size="sm" variant="secondary" onClick={onLicenses}>
            Show
          </Button>
        </Row>
      </Section>
    </div>
  );
}
