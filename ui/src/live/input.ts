import { is_mac } from "../bridge/shell";

// Turns the user's mouse and keyboard on the live picture into the computer's input messages, and
// remembers what is held so nothing stays pressed on the computer when control ends.

export type InputMessage = Record<string, unknown> & { t: string };
export type Button = "left" | "middle" | "right";

export const MODIFIERS = new Set([
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "CapsLock", "Fn",
]);

export class HeldInput {
  keys = new Set<string>();
  buttons = new Set<Button>();
  last = { x: 0.5, y: 0.5 };

  point(x: number, y: number): void {
    this.last = { x, y };
  }

  keyDown(code: string): InputMessage[] {
    this.keys.add(code);
    return [{ t: "key", code, down: true }];
  }

  keyUp(code: string): InputMessage[] {
    const out: InputMessage[] = [];
    // A shortcut's letter must not outlive the command key, or the computer types it again.
    if (code === "MetaLeft" || code === "MetaRight") {
      for (const held of [...this.keys]) {
        if (MODIFIERS.has(held)) continue;
        this.keys.delete(held);
        out.push({ t: "key", code: held, down: false });
      }
    }
    if (this.keys.delete(code)) out.push({ t: "key", code, down: false });
    return out;
  }

  buttonDown(button: Button, x: number, y: number): InputMessage[] {
    this.point(x, y);
    this.buttons.add(button);
    return [{ t: "button", x, y, button, down: true }];
  }

  buttonUp(button: Button, x: number, y: number): InputMessage[] {
    this.point(x, y);
    if (!this.buttons.delete(button)) return [];
    return [{ t: "button", x, y, button, down: false }];
  }

  holding(button: Button): boolean {
    return this.buttons.has(button);
  }

  get dragging(): boolean {
    return this.buttons.size > 0;
  }

  releaseAll(): InputMessage[] {
    const keys = [...this.keys];
    const out: InputMessage[] = [
      ...keys.filter((k) => !MODIFIERS.has(k)),
      ...keys.filter((k) => MODIFIERS.has(k)),
    ].map((code) => ({ t: "key", code, down: false }));
    for (const button of this.buttons) out.push({ t: "button", x: this.last.x, y: this.last.y, button, down: false });
    this.keys.clear();
    this.buttons.clear();
    return out;
  }
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where a pointer lies on the letterboxed picture, as fractions; null when nothing is shown. */
export function picture_position(
  rect: Rect,
  picture: { width: number; height: number },
  clientX: number,
  clientY: number,
): { x: number; y: number; inside: boolean } | null {
  if (!picture.width || !picture.height || !rect.width || !rect.height) return null;
  const scale = Math.min(rect.width / picture.width, rect.height / picture.height);
  const shownW = picture.width * scale;
  const shownH = picture.height * scale;
  const x = (clientX - rect.left - (rect.width - shownW) / 2) / shownW;
  const y = (clientY - rect.top - (rect.height - shownH) / 2) / shownH;
  const inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return { x: clamp(x), y: clamp(y), inside };
}

export function button_of(button: number): Button | null {
  return button === 0 ? "left" : button === 1 ? "middle" : button === 2 ? "right" : null;
}

const SWAP: Record<string, string> = {
  ControlLeft: "MetaLeft",
  MetaLeft: "ControlLeft",
  ControlRight: "MetaRight",
  MetaRight: "ControlRight",
};

/** Off a Mac, Ctrl plays the part of the computer's command key and the other way round. */
export function mapped_code(code: string, mac = is_mac()): string {
  return mac ? code : (SWAP[code] ?? code);
}

export function wheel_scale(deltaMode: number, clientHeight: number): number {
  return deltaMode === 1 ? 16 : deltaMode === 2 ? clientHeight : 1;
}

/** What `attachInput` needs of the engine. */
export interface InputSink {
  held: HeldInput;
  inControl(): boolean;
  setControl(on: boolean): void;
  release(): void;
  send(channel: "input" | "pointer", messages: InputMessage[]): void;
}

/** Installs the input listeners on the picture's surface; returns their removal. */
export function attach_input(
  sink: InputSink,
  element: HTMLElement,
  dimensions: () => { width: number; height: number },
): () => void {
  const position = (e: { clientX: number; clientY: number }) =>
    picture_position(element.getBoundingClientRect(), dimensions(), e.clientX, e.clientY);
  let frame = 0;
  const ac = new AbortController();
  const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void, passive?: boolean) =>
    element.addEventListener(type, fn, { signal: ac.signal, passive });

  on("pointerdown", (e) => {
    const button = button_of(e.button);
    const at = position(e);
    if (!button || !sink.inControl() || !at?.inside) return;
    e.preventDefault();
    element.focus({ preventScroll: true });
    try {
      element.setPointerCapture(e.pointerId);
    } catch {
      // capture is a nicety; a drag still ends at pointer up
    }
    sink.send("input", sink.held.buttonDown(button, at.x, at.y));
  });
  on("pointerup", (e) => {
    const button = button_of(e.button);
    const at = position(e);
    if (!button || !sink.held.holding(button) || !at) return;
    e.preventDefault();
    sink.send("input", sink.held.buttonUp(button, at.x, at.y));
  });
  on("pointermove", (e) => {
    const at = position(e);
    if (!sink.inControl() || !at || !(at.inside || sink.held.dragging)) return;
    sink.held.point(at.x, at.y);
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      sink.send("pointer", [{ t: "move", x: sink.held.last.x, y: sink.held.last.y }]);
    });
  });
  on(
    "wheel",
    (e) => {
      const at = position(e);
      if (!sink.inControl() || !at?.inside) return;
      e.preventDefault();
      const k = wheel_scale(e.deltaMode, element.clientHeight);
      sink.send("input", [{ t: "scroll", x: at.x, y: at.y, dx: e.deltaX * k, dy: e.deltaY * k }]);
    },
    false,
  );
  on("contextmenu", (e) => {
    if (sink.inControl()) e.preventDefault();
  });
  on("keydown", (e) => {
    if (!sink.inControl()) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape" && !e.shiftKey && !e.metaKey && !e.ctrlKey && !e.altKey) return sink.setControl(false);
    if (e.isComposing || e.key === "Process") return;
    if (!e.code || e.code === "Unidentified") {
      if ([...e.key].length === 1) sink.send("input", [{ t: "text", text: e.key }]);
      return;
    }
    sink.send("input", sink.held.keyDown(mapped_code(e.code)));
  });
  on("keyup", (e) => {
    if (!sink.inControl()) return;
    e.preventDefault();
    e.stopPropagation();
    sink.send("input", sink.held.keyUp(mapped_code(e.code)));
  });
  on("compositionend", (e) => {
    if (sink.inControl() && e.data) sink.send("input", [{ t: "text", text: e.data }]);
  });
  on("blur", () => sink.release());
  window.addEventListener("blur", () => sink.release(), { signal: ac.signal });
  return () => {
    ac.abort();
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  };
}
