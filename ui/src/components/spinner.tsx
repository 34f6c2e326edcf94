import { LoaderCircle } from "lucide-react";

/** A small turning circle for work in progress. */
export function Spinner({ size = 14 }: { size?: number }) {
  return <LoaderCircle size={size} className="animate-spin" aria-hidden />;
}
