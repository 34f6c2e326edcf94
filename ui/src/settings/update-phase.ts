export type UpdatePhase = "idle" | "checking" | "disabled" | "current" | "available" | "installing" | "installed" | "error";

/** What following the phase needs of the updater's state. */
export interface PhaseSource {
  readonly state: { readonly phase: UpdatePhase };
  subscribe(listener: () => void): () => void;
}

// The updater's code loads after the first frame. Whichever road brings it (the launch check, or
// Settings opened later after a first load failed), it announces its state here, so that what
// follows the phase follows it from then on.
let loaded: PhaseSource | null = null;
const waiting = new Set<(source: PhaseSource) => void>();

/** Called by the updater's module as it loads. */
export function updater_loaded(source: PhaseSource): void {
  loaded = source;
  for (const take of [...waiting]) take(source);
  waiting.clear();
}

/** Hands `take` the updater's state now or once its code has loaded; answers how to stop waiting. */
export function when_updater_loaded(take: (source: PhaseSource) => void): () => void {
  if (loaded) {
    take(loaded);
    return () => {};
  }
  waiting.add(take);
  return () => waiting.delete(take);
}
