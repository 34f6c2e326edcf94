import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Camera, Hand, Maximize2, Minimize2, Moon, Play, Volume2, VolumeX, Power, Settings2 } from "lucide-react";
import type { Machine } from "../stores/app-state";
import type { Health } from "../daemon/health";
import { has_feature } from "../daemon/health";
import { screen_url } from "../daemon/requests";
import { base_url } from "../pairing/addresses";
import { is_mac, shell_present } from "../bridge/shell";
import { useApp, useAppStore } from "../frame/context";
import { Button } from "../components/button";
import { IconButton } from "../components/icon-button";
import { Spinner } from "../components/spinner";
import { Tooltip } from "../components/tooltip";
import { Menu, MenuChoice, MenuContent, MenuLabel, MenuTrigger } from "../components/menu";
import { cn } from "../components/cn";
import { liveView, useLiveState, TEXTS, type LiveState, type Quality } from "./live-view";
import { request_size, useDaemonImage } from "./daemon-image";
import { click_point, type ClickPoint } from "./steps";
import type { Activity } from "../conversations/types";

export const SLEEP_AFTER_MS = 120_000;
export const SNAPSHOT_PANEL_MS = 15_000;
export const SNAPSHOT_FAST_MS = 4_000;
export const CLICK_MARKER_MS = 2_600;

export const QUALITY_PRESETS: { value: Quality; label: string; hint: string }[] = [
  { value: "auto", label: "Auto", hint: "Starts at 720p and follows the connection, up to 1080p at 30 fps and 6 Mbps" },
  { value: "high", label: "High", hint: "Starts sharp at 3 Mbps, then follows the connection, up to 1080p at 30 fps and 6 Mbps" },
  { value: "low", label: "Low", hint: "For slow or metered links: up to 720p at 15 fps and 1 Mbps" },
];

const SCREEN_UNAVAILABLE = "screen unavailable: ";

export function short_readout(s: LiveState): string {
  if (!s.width || !s.height) return "";
  if (!s.readout) return `${s.width}×${s.height}`;
  return s.readout.fps === 0 || s.readout.kBps === 0 ? "Idle" : `${s.readout.kBps} kB/s`;
}

export function long_readout(s: LiveState): string {
  const parts = [`${s.width}×${s.height}`];
  const r = s.readout;
  if (r) {
    if (r.fps === 0 || r.kBps === 0) parts.push("Idle");
    else parts.push(`${r.fps} fps`, `${r.kBps} kB/s`);
    parts.push(r.transport);
    if (r.network) parts.push(r.network);
  }
  return parts.join(" · ");
}

/** 1 (danger), 2 (warning) or 3 (success) bars from loss and round-trip time. */
export function signal_bars(s: LiveState): 1 | 2 | 3 {
  const rtt = s.readout?.rttMs ?? 0;
  if (s.loss > 0.1 || rtt > 400) return 1;
  if (s.loss > 0.02 || rtt > 150) return 2;
  return 3;
}

function SignalBars({ state }: { state: LiveState }) {
  const bars = signal_bars(state);
  const colour = bars === 1 ? "bg-danger" : bars === 2 ? "bg-warning" : "bg-success";
  return (
    <span className="pointer-events-none inline-flex items-end gap-0.5" aria-hidden>
      {[4, 8, 12].map((h, i) => (
        <span key={h} className={cn("w-1 rounded-sm", i < bars ? colour : "bg-white/25")} style={{ height: h }} />
      ))}
    </span>
  );
}

/** The snapshot error as shown: the no-desktop text for its code, else without the daemon's prefix. */
function snapshot_error(error: string, code?: string): string {
  if (code === "no_desktop") return TEXTS.noDesktop;
  return error.startsWith(SCREEN_UNAVAILABLE) ? error.slice(SCREEN_UNAVAILABLE.length) : error;
}

interface SnapshotViewProps {
  base: string;
  sessionId?: string;
  stageWidth: number;
  onRatio(ratio: number): void;
  onError?(error: string): void;
  interval?: number;
}

export function SnapshotView({ base, sessionId, stageWidth, onRatio, onError, interval = SNAPSHOT_PANEL_MS }: SnapshotViewProps) {
  const [refresh, setRefresh] = useState(0);
  const [decodeError, setDecodeError] = useState("");
  const url = stageWidth > 0 ? screen_url(base, request_size(stageWidth), 65, sessionId) : null;
  const snap = useDaemonImage(base, url, refresh);
  useEffect(() => {
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") setRefresh((n) => n + 1);
    }, interval);
    return () => clearInterval(timer);
  }, [interval]);
  const error = snap.error ? snapshot_error(snap.error, snap.code) : decodeError;
  useEffect(() => onError?.(error), [error, onError]);
  return (
    <>
      {snap.src && (
        <img
          src={snap.src}
          alt=""
          className="absolute inset-0 h-full w-full object-contain"
          onLoad={(e) => {
            setDecodeError("");
            const img = e.currentTarget;
            if (img.naturalWidth && img.naturalHeight) onRatio(img.naturalWidth / img.naturalHeight);
          }}
          onError={() => setDecodeError("the snapshot could not be shown")}
        />
      )}
      {!onError && (
        <div className="absolute right-2 bottom-2 left-2 flex items-center gap-2 text-xs text-white">
          {error ? (
            <span className="rounded bg-black/60 px-2 py-1">{snap.code === "no_desktop" ? TEXTS.noDesktop : `Snapshot unavailable: ${error}`}</span>
          ) : (
            <>
              {snap.desktopState === "asleep" && <span className="rounded bg-black/60 px-2 py-1">Asleep</span>}
              <span className="flex-1" />
              {snap.at !== undefined && (
                <button type="button" className="rounded bg-black/60 px-2 py-1" onClick={() => setRefresh((n) => n + 1)}>
                  <Camera size={12} className="inline" /> Snapshot · {new Date(snap.at).toLocaleTimeString()}
                </button>
              )}
            </>
          )}
        </div>
      )}
    </>
  );
}

function QualityMenu({ machine, dark }: { machine: Machine; dark?: boolean }) {
  const app = useAppStore();
  const quality = (machine.liveQuality as Quality | undefined) ?? "auto";
  const label = QUALITY_PRESETS.find((p) => p.value === quality)!.label;
  return (
    <Menu>
      <Tooltip content={`Live view quality: ${label}`}>
        <MenuTrigger asChild>
          <Button variant="ghost" size="sm" aria-label={`Live view quality: ${label}`} className={dark ? "text-white" : undefined}>
            <Settings2 size={14} />
            {dark && <span>{label}</span>}
          </Button>
        </MenuTrigger>
      </Tooltip>
      <MenuContent align="end">
        <MenuLabel>Live view quality</MenuLabel>
        {QUALITY_PRESETS.map((p) => (
          <MenuChoice key={p.value} checked={p.value === quality} onSelect={() => app.setLiveQuality(machine.id, p.value)}>
            <span className="flex flex-col">
              <span>{p.label}</span>
              <span className="text-xs text-muted-foreground">{p.hint}</span>
            </span>
          </MenuChoice>
        ))}
      </MenuContent>
    </Menu>
  );
}

function SoundButton({ state }: { state: LiveState }) {
  if (state.sound === "none") return null;
  const pressed = state.sound === "on" || state.sound === "starting";
  const broken = state.sound === "unavailable" || state.sound === "error";
  const connected = state.status === "connected";
  // Inert rather than disabled while it can do nothing: a disabled button takes no hover, and its
  // tooltip is what tells why there is no sound.
  const inert = broken || !connected;
  const tip = broken
    ? state.soundDetail
    : connected
      ? pressed
        ? "Turn sound off"
        : state.soundDetail || "Turn sound on"
      : "Sound plays once the live view is connected";
  return (
    <Tooltip content={tip}>
      <Button
        variant="ghost"
        size="sm"
        aria-label={pressed ? "Turn sound off" : "Turn sound on"}
        aria-pressed={pressed}
        aria-disabled={inert || undefined}
        className="aria-disabled:opacity-45"
        onClick={() => {
          if (!inert) liveView.setSound(!pressed);
        }}
      >
        {state.sound === "starting" ? <Spinner size={12} /> : pressed ? <Volume2 size={14} /> : <VolumeX size={14} />}
      </Button>
    </Tooltip>
  );
}

/** Where on the stage a point of the picture lies: the stage fitted to the picture's ratio, centred. */
export function stage_point(stage: { width: number; height: number }, ratio: number, x: number, y: number) {
  const wide = stage.width / stage.height > ratio;
  const width = wide ? stage.height * ratio : stage.width;
  const height = wide ? stage.height : stage.width / ratio;
  return { left: (stage.width - width) / 2 + x * width, top: (stage.height - height) / 2 + y * height };
}

/** A ring that grows and fades where the agent clicked, around a steady dot. */
function ClickMarker({ left, top }: { left: number; top: number }) {
  const ring = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    ring.current?.animate(
      [
        { transform: "translate(-50%, -50%) scale(0.4)", opacity: 1 },
        { transform: "translate(-50%, -50%) scale(2.4)", opacity: 0 },
      ],
      { duration: 900, easing: "ease-out", fill: "forwards" },
    );
  }, []);
  return (
    <span className="pointer-events-none absolute z-10" style={{ left, top }} data-click-marker>
      <span ref={ring} className="absolute top-0 left-0 h-9 w-9 rounded-full border-2 border-accent" style={{ transform: "translate(-50%, -50%) scale(0.4)" }} />
      <span className="absolute h-2.5 w-2.5 -translate-x-1/2 -translate-y-1/2 rounded-full bg-accent" />
    </span>
  );
}

interface ScreenPanelProps {
  machine: Machine;
  health?: Health;
  /** The selected conversation, for computers with one desktop per conversation. */
  sessionId?: string;
  /**
   * The conversation store's revision. Opening a conversation or a new chat moves it on together
   * with `sessionId`; a new chat taking the id its first turn gave it does not (the store moved on
   * when the turn was sent).
   */
  revision: number;
  /** The conversation's steps, for marking where the agent clicked. */
  activities?: readonly Activity[];
  /** The conversation's current turn is running. */
  running?: boolean;
}

/** The computer's screen: snapshots while asleep, the live picture once woken, input in control. */
export function ScreenPanel({ machine, health, sessionId, revision, activities = [], running = false }: ScreenPanelProps) {
  const app = useAppStore();
  const live = useLiveState();
  const fullscreen = useApp((s) => s.fullscreen);
  const liveConnect = useApp((s) => s.liveConnect);
  const videoRef = useRef<HTMLVideoElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const [stage, setStage] = useState({ width: 0, height: 0 });
  // 0 until a live picture or a snapshot tells it.
  const [ratio, setRatio] = useState(0);
  const [marker, setMarker] = useState<ClickPoint | null>(null);
  const [snapshotError, setSnapshotError] = useState("");
  const lastSize = useRef({ width: 0, height: 0 });
  const [activity, setActivity] = useState(0);

  const base = base_url(machine);
  const perConversation = has_feature(health, "sessionDesktops");
  const desktopPossible = !perConversation || !!sessionId;
  const wantedSession = perConversation ? sessionId : undefined;
  const connected = live.status === "connected";
  const connecting = live.status === "connecting";
  const failed = live.status === "error";
  const snapshots = has_feature(health, "screen") && !connected && desktopPossible;
  const quality = (machine.liveQuality as Quality | undefined) ?? "auto";
  const resizeCapable = has_feature(health, "streamResize");

  const measure = useCallback(() => {
    const rect = stageRef.current?.getBoundingClientRect();
    return { width: request_size(rect?.width ?? 0), height: request_size(rect?.height ?? 0) };
  }, []);

  const wake = useCallback(
    (control: boolean) => {
      if (!desktopPossible) return;
      const size = measure();
      lastSize.current = size;
      const video = videoRef.current;
      const canvas = canvasRef.current;
      if (!video || !canvas) return;
      void liveView.connect(
        { video, canvas },
        {
          base,
          health,
          maxWidth: size.width,
          maxHeight: size.height,
          quality,
          preferWebSocket: !!machine.liveWebSocket,
          control,
          sessionId: wantedSession,
        },
      );
    },
    [base, health, quality, machine.liveWebSocket, wantedSession, desktopPossible, measure],
  );

  // Leaving the computer or the conversation puts the screen to sleep.
  useEffect(() => () => liveView.disconnect(), [machine.id]);
  // Only a conversation the user selects counts: a new chat getting its id stays the same one.
  const lastSelection = useRef({ sessionId, revision });
  useEffect(() => {
    const last = lastSelection.current;
    lastSelection.current = { sessionId, revision };
    if (last.sessionId === sessionId || last.revision === revision) return;
    const s = liveView.state.status;
    if (s === "connecting" || s === "connected") liveView.disconnect();
  }, [sessionId, revision]);

  // Nobody uses it: sleep after two minutes while connected and not in control. Watching the agent
  // work counts as use: each new step and each start or end of the turn restarts the wait.
  const newestActivity = activities.length ? activities[activities.length - 1].id : "";
  useEffect(() => {
    if (!connected || live.control) return;
    const timer = setTimeout(() => liveView.disconnect(), SLEEP_AFTER_MS);
    return () => clearTimeout(timer);
  }, [connected, live.control, live.status, activity, newestActivity, running]);

  // A new quality reconnects, keeping control.
  const lastQuality = useRef(quality);
  useEffect(() => {
    if (lastQuality.current === quality) return;
    lastQuality.current = quality;
    if (liveView.state.status === "connected") wake(liveView.state.control);
  }, [quality, wake]);

  // Remember which transport carried the picture, so the next wake prefers it.
  useEffect(() => {
    if (!connected || !live.transport) return;
    const socket = live.transport === "WebSocket";
    if (socket !== !!machine.liveWebSocket) app.setLiveWebSocket(machine.id, socket);
  }, [connected, live.transport, machine.liveWebSocket, machine.id, app]);

  // Wake requests from elsewhere (palette, transcript).
  useEffect(() => {
    if (!liveConnect) return;
    app.set({ liveConnect: 0 });
    wake(false);
  }, [liveConnect, app, wake]);

  // Ctrl+Shift+C (Command+Shift+C on a Mac) takes control from anywhere in the window.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mac = is_mac();
      const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
      if (!mod || !e.shiftKey || e.altKey || e.code !== "KeyC") return;
      e.preventDefault();
      // Holding the keys would otherwise start the wake over with every repeat.
      if (!e.repeat) take_control();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const take_control = () => {
    if (liveView.state.status === "connected") liveView.setControl(true);
    else wake(true);
  };

  // Stage size, settled before it resizes or reconnects the live view.
  useLayoutEffect(() => {
    const el = stageRef.current;
    if (!el) return;
    const observer = new ResizeObserver(() => {
      const r = el.getBoundingClientRect();
      setStage({ width: r.width, height: r.height });
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [fullscreen]);
  // Also once connected: a stage that changed while the view was waking is refitted then.
  useEffect(() => {
    if (!connected) return;
    const timer = setTimeout(() => {
      if (liveView.state.status !== "connected") return;
      const size = measure();
      if (size.width === lastSize.current.width && size.height === lastSize.current.height) return;
      lastSize.current = size;
      if (!(resizeCapable && liveView.resize(size.width, size.height))) wake(liveView.state.control);
    }, resizeCapable ? 150 : 600);
    return () => clearTimeout(timer);
  }, [connected, stage.width, stage.height, resizeCapable, measure, wake]);

  // Full window toggled while connected.
  const lastFull = useRef(fullscreen);
  useEffect(() => {
    if (lastFull.current === fullscreen) return;
    lastFull.current = fullscreen;
    if (liveView.state.status !== "connected") return;
    const frame = requestAnimationFrame(() => {
      if (resizeCapable) {
        if (liveView.state.control) liveView.setControl(true);
      } else wake(liveView.state.control);
    });
    return () => cancelAnimationFrame(frame);
  }, [fullscreen, resizeCapable, wake]);

  // Control granted as the first picture shows comes before its surface is made visible, and a
  // hidden element takes no focus: the surface gets the keyboard once this render has shown it.
  useLayoutEffect(() => {
    if (connected && live.control) liveView.setControl(true);
  }, [connected, live.control, live.element]);

  useEffect(() => {
    if (live.width && live.height) setRatio(live.width / live.height);
  }, [live.width, live.height]);
  useEffect(() => setActivity((n) => n + 1), [live.status, live.control]);

  // A new click of the agent is marked for a moment; the clicks a conversation already had are not.
  const click = useMemo(() => click_point(activities), [activities]);
  const clickId = click?.id;
  const seenClick = useRef({ sessionId, id: clickId });
  useEffect(() => {
    const seen = seenClick.current;
    seenClick.current = { sessionId, id: clickId };
    if (seen.sessionId !== sessionId) return setMarker(null);
    if (!click || seen.id === clickId) return;
    setMarker(click);
    const timer = setTimeout(() => setMarker(null), CLICK_MARKER_MS);
    return () => clearTimeout(timer);
    // Only a different click (or conversation) starts a marker; new steps alone leave it be.
  }, [clickId, sessionId]);
  const markerAt = marker && stage.width > 0 && stage.height > 0 ? stage_point(stage, ratio || marker.ratio, marker.x, marker.y) : null;

  const toggle_full = () => app.set({ fullscreen: !fullscreen });
  const name = machine.name;
  const sleepText = connecting ? "Waking…" : desktopPossible ? "Asleep" : "No screen yet";
  const wakeSubtitle = connecting
    ? ""
    : !desktopPossible
      ? TEXTS.noDesktop
      : snapshotError
        ? `Click to wake · ${snapshotError}`
        : "Click to wake";

  // The full window's centred pill; none while its snapshot shows undisturbed.
  const fullPill: ReactNode =
    connected || !fullscreen
      ? null
      : failed
        ? `Live view unavailable: ${live.detail}${snapshots ? " · showing snapshots" : ""}`
        : connecting
          ? <><Spinner size={12} /> Waking…</>
          : !snapshots
            ? desktopPossible ? "No snapshot from this computer" : TEXTS.noDesktop
            : null;

  // In the title bar the space between its buttons drags the window like the rest of the bar.
  const dragRegion = fullscreen || undefined;
  const toolbar = (
    <div data-qel-drag-region={dragRegion} className="flex items-center gap-1">
      {!live.control && (
        <Button variant="ghost" size="sm" onClick={take_control}>
          <Hand size={14} /> Take control
        </Button>
      )}
      <span data-qel-drag-region={dragRegion} className="flex-1" />
      <SoundButton state={live} />
      {fullscreen && <QualityMenu machine={machine} dark />}
      <IconButton
        size="icon-sm"
        label={fullscreen ? "Back to the panel" : "Open in the window"}
        icon={fullscreen ? <Minimize2 size={14} /> : <Maximize2 size={14} />}
        onClick={toggle_full}
      />
      <IconButton size="icon-sm" label="Put the screen to sleep" icon={<Power size={14} />} onClick={() => liveView.disconnect()} />
    </div>
  );

  const stageBody: ReactNode = (
    <div
      ref={stageRef}
      className={cn("relative overflow-hidden bg-black", fullscreen ? "min-h-0 flex-1" : "w-full", live.control && "ring-2 ring-accent touch-none")}
      style={fullscreen ? undefined : { aspectRatio: "16 / 10" }}
      onPointerMove={() => setActivity((n) => n + 1)}
      onDoubleClick={(e) => {
        if ((e.target as HTMLElement).closest("button") || live.control) return;
        if (connected) toggle_full();
        else if (fullscreen && snapshots) app.set({ fullscreen: false });
      }}
    >
      {snapshots && (
        <div className={cn("absolute inset-0", !fullscreen && !failed && "opacity-60")}>
          <SnapshotView
            base={base}
            sessionId={wantedSession}
            stageWidth={stage.width}
            onRatio={setRatio}
            onError={fullscreen ? undefined : setSnapshotError}
            interval={fullscreen || failed ? SNAPSHOT_FAST_MS : SNAPSHOT_PANEL_MS}
          />
        </div>
      )}
      <video
        ref={videoRef}
        aria-label={`${name} screen, live`}
        tabIndex={-1}
        muted
        playsInline
        className={cn("absolute inset-0 h-full w-full object-contain outline-none", !(connected && live.element === "video") && "invisible")}
      />
      <canvas
        ref={canvasRef}
        aria-label={`${name} screen, live`}
        tabIndex={-1}
        className={cn("absolute inset-0 h-full w-full object-contain outline-none", !(connected && live.element === "canvas") && "invisible")}
      />
      {!connected && !fullscreen && (
        <button
          type="button"
          className="absolute inset-0 flex flex-col items-center justify-center gap-1 text-center text-white"
          disabled={!failed && (connecting || !desktopPossible)}
          onClick={() => wake(false)}
        >
          {failed ? (
            <>
              <span className="text-sm font-medium">Live view unavailable · {live.detail}</span>
              <span className="text-xs text-white/70">{snapshots ? "Showing snapshots · click to try again" : "Click to try again"}</span>
            </>
          ) : (
            <>
              {connecting ? <Spinner size={18} /> : <Moon size={18} />}
              <span className="text-sm font-medium">{sleepText}</span>
              {wakeSubtitle && <span className="text-xs text-white/70">{wakeSubtitle}</span>}
            </>
          )}
        </button>
      )}
      {fullPill && (
        <div className="absolute inset-x-0 top-1/2 flex justify-center">
          <span className="rounded-full bg-black/70 px-3 py-1 text-sm text-white">{fullPill}</span>
        </div>
      )}
      {markerAt && <ClickMarker key={marker!.id} left={markerAt.left} top={markerAt.top} />}
      {snapshots && !fullscreen && !connecting && (
        <IconButton className="absolute top-1 right-1 z-10 text-white" size="icon-sm" label="Open in the window" icon={<Maximize2 size={14} />} onClick={toggle_full} />
      )}
      {connected && !live.control && !fullscreen && (
        <span className="absolute top-2 left-2 rounded bg-black/60 px-2 py-0.5 text-xs text-white" title={long_readout(live)}>
          <span className="mr-1 inline-block h-2 w-2 rounded-full bg-success" /> Live{short_readout(live) ? ` · ${short_readout(live)}` : ""}
        </span>
      )}
      {connected && live.control && (
        <div className="absolute inset-x-0 top-0 flex items-center gap-2 bg-accent/90 px-2 py-1 text-xs text-white">
          <Hand size={12} /> You're in control
          <span className="flex-1" />
          <Button variant="ghost" size="sm" className="text-white" onClick={() => liveView.setControl(false)}>
            Release <kbd className="text-white/70">Esc</kbd>
          </Button>
        </div>
      )}
      {connected && !fullscreen && (
        <div className="absolute inset-x-0 bottom-0 bg-black/60 px-1 text-white opacity-0 transition-opacity focus-within:opacity-100 hover:opacity-100">
          {toolbar}
        </div>
      )}
    </div>
  );

  if (fullscreen) {
    return (
      <section aria-label={`${name} screen`} className="fixed inset-0 z-40 flex flex-col bg-black">
        {/* It covers the top bar, so it moves the window in its place: the shell starts a drag on
            a press on a marked element itself, so the controls inside stay clickable. */}
        <div
          data-qel-drag-region
          className="flex items-center gap-2 bg-neutral-900 px-2 py-1 text-sm text-white select-none"
          style={{ paddingLeft: is_mac() && shell_present() ? 78 : undefined }}
        >
          <span data-qel-drag-region className={cn("h-2 w-2 rounded-full", connected ? "bg-success" : "bg-white/40")} />
          <span data-qel-drag-region>{name}</span>
          {connected && (
            <Tooltip content={long_readout(live)}>
              <span data-qel-drag-region className="inline-flex items-center gap-1 text-xs">
                <SignalBars state={live} /> {short_readout(live)}
              </span>
            </Tooltip>
          )}
          {snapshots && (
            <span data-qel-drag-region className="text-xs text-white/70">
              Snapshot
            </span>
          )}
          <span data-qel-drag-region className="flex-1 self-stretch" />
          {connected ? (
            toolbar
          ) : (
            <>
              <Button variant="ghost" size="sm" disabled={connecting || !desktopPossible} onClick={() => wake(false)}>
                <Play size={14} /> Go live
              </Button>
              <Button variant="ghost" size="sm" disabled={connecting || !desktopPossible} onClick={() => wake(true)}>
                <Hand size={14} /> Take control
              </Button>
              <span data-qel-drag-region className="flex-1 self-stretch" />
              <QualityMenu machine={machine} dark />
              <IconButton size="icon-sm" label="Back to the panel" icon={<Minimize2 size={14} />} onClick={toggle_full} />
            </>
          )}
        </div>
        {stageBody}
      </section>
    );
  }
  return (
    <section aria-label={`${name} screen`} className="border-b border-border">
      <h2 className="px-3 pt-2 pb-1 text-xs font-medium text-muted-foreground">
        Screen <span className="text-foreground">{name}</span>
      </h2>
      {stageBody}
    </section>
  );
}
