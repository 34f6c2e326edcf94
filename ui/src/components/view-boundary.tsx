import { Component, type ReactNode } from "react";
import { log } from "../bridge/app-log";
import { Button } from "./button";

export interface ViewBoundaryProps {
  children: ReactNode;
  /** What the view shows, for the error line: "this conversation", "Needs you". */
  what: string;
  /** A change of this value (another conversation, another computer) draws the view again. */
  resetKey?: unknown;
  /** The way back: a place that does not show what failed. */
  back?: { label: string; run: () => void };
  /** One line in place of the view, for a part of the window that has no room for more. */
  compact?: boolean;
  /**
   * Nothing to see in place of the view (the failure is logged and marked for the page's tests): a
   * dialog or banner that may not even be showing. A dialog the user was opening says so with `onError`.
   */
  quiet?: boolean;
  /** Called once the view failed, after the failure is logged. */
  onError?: (error: Error) => void;
}

interface State {
  error: Error | null;
  key: unknown;
}

/**
 * A main view that fails while drawing (a record of a shape nobody expected) shows a short error
 * and a way back instead of taking the whole window down with it. The sidebar and the other
 * views stay usable; leaving the view or its record draws it again.
 */
export class ViewBoundary extends Component<ViewBoundaryProps, State> {
  state: State = { error: null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  static getDerivedStateFromProps(props: ViewBoundaryProps, state: State): Partial<State> | null {
    return Object.is(props.resetKey, state.key) ? null : { error: null, key: props.resetKey };
  }

  componentDidCatch(error: Error): void {
    log(`showing ${this.props.what} failed: ${error.message}`, "error");
    this.props.onError?.(error);
  }

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { back, what, compact, quiet } = this.props;
    if (quiet) return <span hidden data-view-error={what} />;
    if (compact) {
      return (
        <span role="alert" data-view-error title={error.message} className="min-w-0 truncate text-[12px] text-danger">
          Couldn't show {what}
        </span>
      );
    }
    return (
      <div role="alert" data-view-error className="flex flex-1 flex-col items-center justify-center gap-3 px-6 py-10 text-center">
        <p className="font-semibold">Couldn't show {what}</p>
        <p className="max-w-[520px] text-[12.5px] break-words text-muted-foreground">{error.message}</p>
        <div className="flex gap-2">
          {back && (
            <Button
              onClick={() => {
                back.run();
                this.setState({ error: null });
              }}
            >
              {back.label}
            </Button>
          )}
          <Button variant="secondary" onClick={() => this.setState({ error: null })}>
            Try again
          </Button>
        </div>
      </div>
    );
  }
}
