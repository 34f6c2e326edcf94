import { useEffect, useState, type ComponentType } from "react";
import type { ExternalToast, ToasterProps } from "sonner";

// The toast library stays out of the start-up script: the first frame shows no toast. A toast
// raised before it has arrived (or before its area is on screen) is kept and shown once both are.
type Sonner = typeof import("sonner");

let loaded: Sonner | null = null;
let pending: Promise<Sonner> | null = null;
let shown = false;
const queued: Array<(sonner: Sonner) => void> = [];

export function load_toasts(): Promise<Sonner> {
  return (pending ??= import("sonner").then((sonner) => (loaded = sonner)));
}

function flush(): void {
  if (!loaded || !shown) return;
  for (const raise of queued.splice(0)) raise(loaded);
}

function raise(call: (sonner: Sonner) => void): void {
  queued.push(call);
  if (loaded && shown) flush();
  else void load_toasts();
}

type Raise = (message: string, data?: ExternalToast) => void;
const kind = (pick: (sonner: Sonner) => Raise): Raise => (message, data) => raise((sonner) => pick(sonner)(message, data));

export const toast = Object.assign(kind((s) => s.toast), {
  success: kind((s) => s.toast.success),
  error: kind((s) => s.toast.error),
  warning: kind((s) => s.toast.warning),
});

/** The toast area at the bottom centre, in the current theme. */
export function Toaster({ dark }: { dark: boolean }) {
  const [Area, setArea] = useState<ComponentType<ToasterProps> | null>(() => loaded?.Toaster ?? null);
  useEffect(() => {
    if (Area) return;
    let live = true;
    void load_toasts().then((sonner) => live && setArea(() => sonner.Toaster));
    return () => {
      live = false;
    };
  }, [Area]);
  useEffect(() => {
    if (!Area) return;
    shown = true;
    flush();
    return () => {
      shown = false;
    };
  }, [Area]);
  return Area ? <Area position="bottom-center" theme={dark ? "dark" : "light"} /> : null;
}
