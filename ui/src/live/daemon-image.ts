import { useEffect, useRef, useState } from "react";
import { api_error, daemon_fetch } from "../daemon/client";
import { ApiError } from "../daemon/errors";

// Screen snapshots: fetched through the daemon client (so the token goes along), revalidated with
// the ETag of the previous answer so an unchanged screen costs no body.

export interface SnapshotState {
  src?: string;
  error: string;
  code?: string;
  at?: number;
  desktopState?: string;
}

/** A length in CSS pixels as device pixels, rounded up to a multiple of 64 within 64 … 8192. */
export function request_size(length: number, ratio = typeof devicePixelRatio === "number" && devicePixelRatio > 0 ? devicePixelRatio : 1): number {
  const px = Math.ceil((length * ratio) / 64) * 64;
  return Math.min(8192, Math.max(64, px));
}

export function useDaemonImage(base: string, url: string | null, refresh: number): SnapshotState {
  const [state, setState] = useState<SnapshotState>({ error: "" });
  const etag = useRef<{ url: string; etag: string } | null>(null);
  const objectUrl = useRef<string | undefined>(undefined);

  useEffect(() => {
    if (!url) {
      setState({ error: "" });
      return;
    }
    const ac = new AbortController();
    (async () => {
      const headers: Record<string, string> = {};
      if (etag.current?.url === url) headers["If-None-Match"] = etag.current.etag;
      try {
        const res = await daemon_fetch(base, url, { headers, signal: ac.signal, cache: "no-store" });
        if (ac.signal.aborted) return;
        if (res.status === 304) {
          setState((s) => ({ ...s, error: "", code: undefined, at: Date.now() }));
          return;
        }
        if (res.status < 200 || res.status > 299) throw await api_error(res);
        const desktopState = res.headers.get("X-Qel-Desktop-State") ?? undefined;
        const tag = res.headers.get("ETag");
        const blob = await res.blob();
        if (ac.signal.aborted) return;
        const src = URL.createObjectURL(blob);
        etag.current = tag ? { url, etag: tag } : null;
        if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
        objectUrl.current = src;
        setState({ src, error: "", at: Date.now(), desktopState });
      } catch (error) {
        if (ac.signal.aborted) return;
        const message = error instanceof Error ? error.message : String(error);
        const code = error instanceof ApiError ? error.code : undefined;
        setState((s) => ({ ...s, error: message, code }));
      }
    })();
    return () => ac.abort();
  }, [base, url, refresh]);

  useEffect(
    () => () => {
      if (objectUrl.current) URL.revokeObjectURL(objectUrl.current);
    },
    [],
  );
  return state;
}
