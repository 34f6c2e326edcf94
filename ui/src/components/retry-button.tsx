import { useState } from "react";
import { Button, type ButtonProps } from "./button";
import { Spinner } from "./spinner";

export interface RetryButtonProps extends Omit<ButtonProps, "onClick" | "disabled" | "children"> {
  /** Asks again; settles when the answer (or the time-out) has come. */
  onRetry: () => Promise<unknown>;
}

/**
 * "Retry" for a request that can take up to its time-out: while the one it started runs, it shows
 * a spinner and cannot be pressed again, so a slow answer is not asked for again and again. It is
 * busy rather than disabled meanwhile: pressed from the keyboard, it keeps the focus, which a
 * disabled button would drop to the page.
 */
export function RetryButton({ onRetry, variant = "secondary", ...props }: RetryButtonProps) {
  const [retrying, setRetrying] = useState(false);
  const retry = () => {
    if (retrying) return;
    setRetrying(true);
    void onRetry().finally(() => setRetrying(false));
  };
  return (
    <Button {...props} variant={variant} busy={retrying} aria-busy={retrying} onClick={retry}>
      {retrying && <Spinner />}
      Retry
    </Button>
  );
}
