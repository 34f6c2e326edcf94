import type { ReactNode } from "react";

// The building blocks of the settings pages: sections of rows with a label, a detail and a control.

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1.5">
      <h3 className="text-[12px] font-medium text-muted-foreground">{title}</h3>
      <div className="flex flex-col divide-y divide-border rounded-lg border border-border">{children}</div>
    </section>
  );
}

export function Row({ label, detail, children }: { label: ReactNode; detail?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex min-h-11 items-center justify-between gap-3 px-3 py-2">
      <div className="flex min-w-0 flex-col">
        <span>{label}</span>
        {detail && <span className="truncate text-[12px] text-muted-foreground">{detail}</span>}
      </div>
      {children}
    </div>
  );
}

export function PageTitle({ children }: { children: ReactNode }) {
  return <h2 className="text-[15px] font-semibold">{children}</h2>;
}
