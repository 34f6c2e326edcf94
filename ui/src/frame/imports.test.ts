import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { describe, expect, it } from "vitest";

// Dependencies point one way: views to stores and logic, those to the daemon client and the bridge.
// A circle of imports (types included) means two modules each need the other, and neither can be
// understood, tested or loaded on its own.

const src = normalize(join(import.meta.dirname, ".."));

function modules(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return modules(path);
    return /\.tsx?$/.test(name) && !/\.(test|bench)\.tsx?$/.test(name) ? [path] : [];
  });
}

function graph(files: string[]): Map<string, string[]> {
  const known = new Set(files);
  const resolve = (from: string, spec: string) =>
    [".ts", ".tsx", "/index.ts", "/index.tsx"].map((ext) => normalize(join(dirname(from), spec)) + ext).find((p) => known.has(p));
  return new Map(
    files.map((file) => {
      const text = readFileSync(file, "utf8");
      const specs = [...text.matchAll(/(?:import|export)\s[^;]*?from\s+"(\.[^"]*)"/gs)].map((m) => m[1]);
      return [file, specs.map((s) => resolve(file, s)).filter((p): p is string => !!p)];
    }),
  );
}

/** Groups of modules that reach each other through their imports (Tarjan's strongly connected components). */
export function circles(edges: Map<string, string[]>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const on = new Set<string>();
  const found: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    on.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const group: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        on.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1) found.push(group.sort());
    }
  };
  for (const v of edges.keys()) if (!index.has(v)) visit(v);
  return found;
}

describe("the front end's imports", () => {
  it("finds a circle when there is one", () => {
    const edges = new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]], ["d", ["a"]]]);
    expect(circles(edges)).toEqual([["a", "b", "c"]]);
  });

  it("form no circles", () => {
    const found = circles(graph(modules(src))).map((group) => group.map((p) => relative(src, p)));
    expect(found).toEqual([]);
  });
});
