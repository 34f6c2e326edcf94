import { ArrowLeft } from "lucide-react";
import { useState } from "react";
import { appLog } from "../bridge/app-log";
import { Button } from "../components/button";
import { cn } from "../components/cn";
import { TextField } from "../components/text-field";
import { useStore } from "../stores/store";
import { PageTitle } from "./parts";
import { useCopied } from "../components/use-copied";

export function LogPage({ onBack }: { onBack: () => void }) {
  const lines = useStore(appLog, (l) => l);
  const [filter, setFilter] = useState("");
  const [copied, copy_lines] = useCopied();
  const needle = filter.toLowerCase();
  const shown = lines.filter((l) => l.text.toLowerCase().includes(needle));
  const copy = () => {
    const text = shown.map((l) => `[${l.at}] ${l.text}`).join("\n");
    copy_lines(text);
  };
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3">
      <div className="flex items-center gap-2">
        <Button size="sm" variant="ghost" onClick={onBack}>
          <ArrowLeft size={14} aria-hidden /> Back to General
        </Button>
        <PageTitle>App log</PageTitle>
      </div>
      <div className="flex items-center gap-2">
        <TextField aria-label="Filter" placeholder="Filter" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <Button size="sm" variant="secondary" onClick={copy}>
          {copied ? "Copied" : "Copy"}
        </Button>
        <Button size="sm" variant="secondary" onClick={() => appLog.clear()}>
          Clear
        </Button>
      </div>
      <div role="log" aria-label="App log" className="min-h-0 flex-1 overflow-auto rounded-lg border border-border bg-code p-2 font-mono text-[12px]">
        {shown.length === 0 ? (
          <p className="text-muted-foreground">Empty</p>
        ) : (
          shown.map((l) => (
            <div key={l.id} className={cn(l.kind === "error" && "text-danger", l.kind === "info" && "text-accent")}>
              [{l.at}] {l.text}
            </div>
          ))
        )}
      </div>
    </div>
  );
}
