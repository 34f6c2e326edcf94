import { useEffect, useState } from "react";
import type { TextSize, Theme } from "../stores/app-state";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** Whether the system asks for a dark colour scheme, followed live. */
export function useSystemDark(): boolean {
  const [dark, setDark] = useState(() => window.matchMedia?.(DARK_QUERY).matches ?? false);
  useEffect(() => {
    const query = window.matchMedia?.(DARK_QUERY);
    if (!query) return;
    const update = () => setDark(query.matches);
    update();
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, []);
  return dark;
}

export function is_dark(theme: Theme, systemDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemDark);
}

export const TEXT_ZOOM: Record<TextSize, string> = { small: "0.92", default: "", large: "1.1" };

/** Applies the theme class and the text-size zoom to the document root. */
export function useDocumentAppearance(theme: Theme, textSize: TextSize): boolean {
  const dark = is_dark(theme, useSystemDark());
  useEffect(() => {
    document.documentElement.classList.toggle("dark", dark);
  }, [dark]);
  useEffect(() => {
    document.documentElement.style.setProperty("zoom", TEXT_ZOOM[textSize]);
  }, [textSize]);
  return dark;
}
