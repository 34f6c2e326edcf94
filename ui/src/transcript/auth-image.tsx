import { useEffect, useState } from "react";
import { ImageOff } from "lucide-react";
import { api_error, daemon_fetch } from "../daemon/client";
import { artifact_url } from "../daemon/requests";
import { cn } from "../components/cn";

type Loaded = { state: "loading" } | { state: "ready"; src: string } | { state: "failed"; error: string };

/**
 * An image that needs the pairing token: fetched once through the daemon client, shown from an
 * object URL that is released as soon as the image is replaced or leaves the screen.
 */
export function AuthImage({
  baseUrl,
  artifact,
  alt,
  className,
  onOpen,
}: {
  baseUrl: string;
  artifact: string;
  alt: string;
  className?: string;
  onOpen?: () => void;
}) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  useEffect(() => {
    const controller = new AbortController();
    let src: string | null = null;
    setLoaded({ state: "loading" });
    (async () => {
      const response = await daemon_fetch(baseUrl, artifact_url(baseUrl, artifact), { signal: controller.signal });
      if (response.status < 200 || response.status > 299) throw await api_error(response);
      const blob = await response.blob();
      if (controller.signal.aborted) return;
      src = URL.createObjectURL(blob);
      setLoaded({ state: "ready", src });
    })().catch((error: unknown) => {
      if (controller.signal.aborted) return;
      setLoaded({ state: "failed", error: error instanceof Error ? error.message : String(error) });
    });
    return () => {
      controller.abort();
      if (src) URL.revokeObjectURL(src);
    };
  }, [baseUrl, artifact]);

  if (loaded.state === "ready") {
    const image = <img src={loaded.src} alt={alt} className={cn("rounded-md border border-border object-contain", className)} />;
    return onOpen ? (
      <button type="button" className="block cursor-zoom-in" onClick={onOpen}>
        {image}
      </button>
    ) : (
      image
    );
  }
  return (
    <span
      role="img"
      aria-label={alt}
      title={loaded.state === "failed" ? loaded.error : undefined}
      data-image-state={loaded.state}
      className={cn(
        "inline-flex min-h-12 min-w-16 items-center justify-center rounded-md border",
        loaded.state === "failed" ? "border-danger/30 bg-danger/10 text-danger" : "animate-pulse border-border bg-muted",
        className,
      )}
    >
      {loaded.state === "failed" && <ImageOff size={14} aria-hidden />}
    </span>
  );
}
