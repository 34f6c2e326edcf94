// Shared display formats for durations, ages, token counts and costs, so a turn reads the same in
// every view.

function parse_time(value: string | number | Date | null | undefined): number | null {
  if (value === null || value === undefined || value === "") return null;
  const ms = value instanceof Date ? value.getTime() : typeof value === "number" ? value : Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

type TimeValue = string | number | Date | null | undefined;

/** "42s", "3m 07s" or "1h 05m"; empty when either end is missing or unreadable. */
export function format_duration(from: TimeValue, to: TimeValue): string {
  const start = parse_time(from);
  const end = parse_time(to);
  if (start === null || end === null) return "";
  // Rounded before the unit is chosen, so 59.6 s reads "1m 00s" rather than "60s".
  const seconds = Math.max(0, Math.round((end - start) / 1000));
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${two(seconds % 60)}s`;
  return `${Math.floor(seconds / 3600)}h ${two(Math.floor((seconds % 3600) / 60))}m`;
}

const AGE_UNITS: [number, string][] = [
  [31_536_000, "y"],
  [2_592_000, "mo"],
  [604_800, "w"],
  [86_400, "d"],
  [3_600, "h"],
  [60, "m"],
];

/** "now", "5m", "3h", "2w", … for a past moment; empty when it is missing or unreadable. */
export function format_relative(value: TimeValue, now: number = Date.now()): string {
  const at = parse_time(value);
  if (at === null) return "";
  const age = Math.max(0, (now - at) / 1000);
  if (age < 45) return "now";
  for (const [size, suffix] of AGE_UNITS) {
    if (age >= size) return `${Math.floor(age / size)}${suffix}`;
  }
  return "1m";
}

const COMPACT = new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 });

/** 999, 1.2K, 15.3K, 2M. */
export function format_compact(value: number): string {
  return COMPACT.format(value);
}

/** US dollars: four decimals below one cent, else two. */
export function format_cost(usd: number): string {
  return `$${usd.toFixed(usd < 0.01 ? 4 : 2)}`;
}
