import { useQuery } from "@tanstack/react-query";
import { Copy, QrCode as QrIcon, ShieldAlert } from "lucide-react";
import { useState } from "react";
import { log } from "../bridge/app-log";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { Spinner } from "../components/spinner";
import { route_address } from "../pairing/addresses";
import { useLocalStatus } from "../pairing/local";
import { Row, Section } from "../settings/parts";
import type { Machine } from "../stores/app-state";
import { DEVICES_KEY, local_link, message_of, paired_devices, revoke_device, withdraw_invitations, type Invitation } from "./commands";
import { QrCode } from "./qr-code";
import { invitation_text, last_seen_text, listed_devices } from "./rules";
import { TwoStepButton } from "./two-step-button";
import { useCopied } from "../components/use-copied";

/** While a code is shown, the list is read this often so the device that pairs shows up. */
const PAIRING_POLL_MS = 3000;

/** Devices paired with this computer's qeld, and a pairing code for another one. */
export function DevicesAccessTab({ machine }: { machine: Machine }) {
  const local = useLocalStatus();
  const [invitation, setInvitation] = useState<Invitation | null>(null);
  const devices = useQuery({
    queryKey: DEVICES_KEY,
    queryFn: paired_devices,
    enabled: local.data?.running === true,
    retry: false,
    refetchInterval: invitation ? PAIRING_POLL_MS : false,
  });
  const thisApp = route_address(machine)?.clientId;

  const revoke = async (id: string) => {
    try {
      await revoke_device(id);
    } catch (e) {
      log(`revoke failed: ${message_of(e)}`, "error");
    }
    void devices.refetch();
  };

  return (
    <div className="flex flex-col gap-5">
      <Section title="Paired devices">
        {devices.error ? (
          <Row label="Could not read the list" detail={message_of(devices.error)} />
        ) : (
          listed_devices(devices.data).map((device) => (
            <Row
              key={device.id}
              label={
                <span>
                  {device.name || device.id}
                  {device.id === thisApp && <span className="ml-2 text-[12px] text-muted-foreground">This app</span>}
                </span>
              }
              detail={last_seen_text(device)}
            >
              {device.id !== thisApp && (
                <TwoStepButton
                  size="sm"
                  variant="ghost"
                  className="text-danger! hover:bg-danger/10"
                  aria-label={`Remove ${device.name || device.id}`}
                  confirmation="Remove access"
                  onAct={() => void revoke(device.id)}
                >
                  Remove
                </TwoStepButton>
              )}
            </Row>
          ))
        )}
      </Section>
      <PairingCode invitation={invitation} onInvitation={setInvitation} />
    </div>
  );
}

function PairingCode({ invitation, onInvitation }: { invitation: Invitation | null; onInvitation: (i: Invitation | null) => void }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState("");
  const [copied, copy] = useCopied();

  if (!invitation) {
    const show = async () => {
      setAsking(true);
      setError("");
      try {
        onInvitation(await local_link());
      } catch (e) {
        setError(message_of(e));
      } finally {
        setAsking(false);
      }
    };
    return (
      <Section title="Pairing code">
        <Row label="Pair a phone or computer" detail={error ? <span className="text-danger">{error}</span> : undefined}>
          <Button size="sm" variant="secondary" disabled={asking} onClick={() => void show()}>
            {asking ? <Spinner /> : <QrIcon size={13} aria-hidden />} Show code
          </Button>
        </Row>
      </Section>
    );
  }
  const done = () => {
    onInvitation(null);
    void withdraw_invitations().catch(() => {});
  };
  return (
    <Section title="Pairing code">
      <div className="flex gap-4 p-3">
        <div className="rounded-md bg-white p-0">
          <QrCode text={invitation.url} />
        </div>
        <div className="flex min-w-0 flex-1 flex-col gap-2">
          <p className="font-medium">Scan with Qel on your phone</p>
          <p className="text-[12px] text-muted-foreground">{invitation_text(invitation.expiresAt)}</p>
          <div className="flex items-center gap-1.5">
            <code aria-label="Pairing link" className="min-w-0 flex-1 truncate rounded-md bg-code px-2 py-1 font-mono text-[11.5px]">
              {invitation.url}
            </code>
            <IconButton
              label={copied ? "Copied" : "Copy link"}
              size="icon-sm"
              icon={<Copy size={14} />}
              onClick={() => copy(invitation.url)}
            />
          </div>
          {invitation.url.startsWith("http://") && (
            <p className="inline-flex items-center gap-1 text-[12px] text-warning">
              <ShieldAlert size={13} aria-hidden /> Not encrypted: use it on a trusted network
            </p>
          )}
          <div className="mt-auto flex justify-end">
            <Button size="sm" onClick={done}>
              Done
            </Button>
          </div>
        </div>
      </div>
    </Section>
  );
}
