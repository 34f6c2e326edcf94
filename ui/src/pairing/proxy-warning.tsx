import { proxy_blocks, useSystemProxy } from "./proxy";
import { PROXY_HELP_URL, VPN_DOMAIN_SUFFIX } from "../settings";

/** Explains that a proxy program may be what keeps a VPN address of a computer out of reach. */
export function ProxyWarning({ origin }: { origin: string }) {
  const proxy = useSystemProxy();
  if (!proxy_blocks(origin, proxy.data)) return null;
  return (
    <p className="text-[12px] text-warning" data-testid="proxy-warning">
      A proxy app on this computer may be blocking Tailscale: add <code>*.{VPN_DOMAIN_SUFFIX}</code> and{" "}
      <code>100.64.0.0/10</code> to its bypass list.{" "}
      <a href={PROXY_HELP_URL} target="_blank" rel="noreferrer" className="text-accent hover:underline">
        How ↗
      </a>
    </p>
  );
}
