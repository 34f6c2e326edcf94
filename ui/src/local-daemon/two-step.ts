// A button that asks for a second click before it acts, when there is something to confirm.

export const TWO_STEP_MS = 5000;

export class TwoStep {
  armed = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly onArmed: (armed: boolean) => void) {}

  /** Acts at once without a confirmation, or on the second click within the time allowed. */
  click(confirmation: string | undefined, act: () => void): void {
    if (confirmation && !this.armed) {
      this.set(true);
      this.timer = setTimeout(() => this.set(false), TWO_STEP_MS);
      return;
    }
    this.set(false);
    act();
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private set(armed: boolean): void {
    this.dispose();
    if (this.armed === armed) return;
    this.armed = armed;
    this.onArmed(armed);
  }
}
