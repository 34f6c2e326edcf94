import { ArrowLeft } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "../components/button";
import { TextField } from "../components/text-field";
import { group_licenses, license_key, load_licenses, type LicenseEntry } from "./licenses";
import { QEL_LICENSE } from "./license-text";
import { PageTitle } from "./parts";

export function LicensesView({ onBack }: { onBack: () => void }) {
  const [entries, setEntries] = useState<LicenseEntry[] | null>(null);
  const [error, setError] = useState("");
  const [search, setSearch] = useState("");
  useEffect(() => {
    load_licenses().then(setEntries, (e: Error) => setError(e.message));
  }, []);
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-2">
        <Button size="sm" variant="ghost" onClick={onBack}>
          <ArrowLeft size={14} aria-hidden /> Back
        </Button>
        <PageTitle>Licenses</PageTitle>
      </div>
      <details className="rounded-lg border border-border p-3">
        <summary className="font-medium">Qel licence (MIT)</summary>
        <pre className="mt-2 text-[11px] whitespace-pre-wrap">{QEL_LICENSE}</pre>
      </details>
      <div className="flex flex-col gap-1">
        <h3 className="font-medium">Open source licences</h3>
        <p className="text-muted-foreground">
          Qel is built with these packages ({entries ? entries.length : "…"}), each under its own licence. The live desktop uses the WebRTC
          and media decoding built into macOS.
        </p>
      </div>
      <TextField aria-label="Search packages or licences" placeholder="Search packages or licences" value={search} onChange={(e) => setSearch(e.target.value)} />
      {error && <p className="text-danger">{error}</p>}
      {entries &&
        group_licenses(entries, search).map(([license, list]) => (
          <details key={license} className="rounded-lg border border-border p-3" data-license-group={license}>
            <summary className="font-medium">
              {license} · {list.length}
            </summary>
            <ul className="mt-2 flex flex-col gap-1">
              {list.map((e) => (
                <li key={license_key(e)} className="flex items-center gap-2">
                  <span>{e.name}</span>
                  <span className="text-muted-foreground">{e.version}</span>
                  {e.url && (
                    <a href={e.url} target="_blank" rel="noreferrer" aria-label={`${e.name} source`} className="ml-auto text-accent hover:underline">
                      Source ↗
                    </a>
                  )}
                </li>
              ))}
            </ul>
          </details>
        ))}
    </div>
  );
}
