import { Store } from "../stores/store";

/**
 * Whether a conversation has a busy or submitting turn, which updating must not cut off. The
 * conversation store sets it; until then nothing does and updating is never held back.
 */
class TurnBusy extends Store<boolean> {
  set(busy: boolean): void {
    this.replace(busy);
  }
}

export const turnBusy = new TurnBusy(false);
