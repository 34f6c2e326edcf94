import { Toaster as Sonner } from "sonner";

export { toast } from "sonner";

/** The toast area at the bottom centre, in the current theme. */
export function Toaster({ dark }: { dark: boolean }) {
  return <Sonner position="bottom-center" theme={dark ? "dark" : "light"} />;
}
