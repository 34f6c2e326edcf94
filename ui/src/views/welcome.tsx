import { Logo } from "../components/logo";
import { Button } from "../components/button";
import { useAppStore } from "../frame/context";
import { useLocalStatus } from "../pairing/local";

/** Shown when no computer is selected. */
export function WelcomeView() {
  const app = useAppStore();
  const status = useLocalStatus();
  const loading = status.isLoading;
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <Logo size={56} />
      <h1 className="text-[20px] font-semibold">Welcome to Qel</h1>
      <p className="text-muted-foreground">Add a Mac or Linux computer running qeld.</p>
      <Button disabled={loading} onClick={() => app.openAdd(null, "link")}>
        Add a computer
      </Button>
      <Button variant="link" onClick={() => app.openSettings()}>
        What is Qel?
      </Button>
    </div>
  );
}
