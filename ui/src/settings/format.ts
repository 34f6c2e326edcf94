/** Size of the saved copies in decimal units, as the General page shows it. */
export function size_text(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  if (bytes >= 1_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${Math.max(0, Math.round(bytes / 1000))} KB`;
}

/** Download progress: a whole percentage when the total is known, else the amount in KB. */
export function progress_text(downloaded: number, total: number | null): string {
  if (total !== null && total > 0) return `${Math.min(100, Math.floor((downloaded / total) * 100))}%`;
  return `${Math.round(downloaded / 1024)} KB`;
}
