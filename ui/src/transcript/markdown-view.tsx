import { memo, useEffect, useState, type ComponentProps, type ComponentType } from "react";
import type { MarkdownView as Rendered } from "./markdown";

type Props = ComponentProps<typeof Rendered>;
type View = ComponentType<Props>;

let ready: View | null = null;
let pending: Promise<View> | null = null;

/** Fetches the Markdown renderer; the start-up script leaves it out to show the first frame sooner. */
export function load_markdown(): Promise<View> {
  return (pending ??= import("./markdown").then((m) => (ready = m.MarkdownView)));
}

/**
 * Agent text as Markdown. Until the renderer's code has arrived (a moment after start) the text
 * shows as it stands, so a conversation opened at once is readable from its first frame.
 */
export const MarkdownView = memo(function MarkdownView(props: Props) {
  const [View, setView] = useState<View | null>(() => ready);
  useEffect(() => {
    if (View) return;
    let live = true;
    void load_markdown().then((view) => live && setView(() => view));
    return () => {
      live = false;
    };
  }, [View]);
  if (View) return <View {...props} />;
  return <div className="prose-qel whitespace-pre-wrap">{props.text}</div>;
});
