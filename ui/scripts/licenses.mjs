// Writes the licence list the app shows under Settings: every npm package shipped in the page and
// every Debian library package the program is linked with, each with its licence as its own
// metadata or copyright file states it. Run after `vite build`; the output is embedded with dist/.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

const ui = resolve(import.meta.dirname, "..");
const top = resolve(ui, "..");
const out = resolve(process.argv[2] ?? join(ui, "dist/licenses.json"));

function repository_url(repo) {
  const raw = typeof repo === "string" ? repo : repo?.url;
  if (!raw) return undefined;
  const url = raw.replace(/^git\+/, "").replace(/\.git$/, "").replace(/^git:\/\//, "https://");
  if (/^github:/.test(url)) return `https://github.com/${url.slice(7)}`;
  if (/^[\w.-]+\/[\w.-]+$/.test(url)) return `https://github.com/${url}`;
  return url.startsWith("http") ? url : undefined;
}

/** The packages the page is built from: the lock file's entries that are not development-only. */
function npm_entries() {
  const lock = JSON.parse(readFileSync(join(ui, "package-lock.json"), "utf8"));
  const entries = [];
  // The same version installed at two places in the tree is one package.
  const seen = new Set();
  for (const [path, meta] of Object.entries(lock.packages)) {
    if (path === "" || meta.dev || meta.devOptional) continue;
    const pkg = JSON.parse(readFileSync(join(ui, path, "package.json"), "utf8"));
    if (seen.has(`${pkg.name}@${pkg.version}`)) continue;
    seen.add(`${pkg.name}@${pkg.version}`);
    const license = typeof pkg.license === "string" ? pkg.license : pkg.license?.type ?? "UNKNOWN";
    entries.push({ name: pkg.name, version: pkg.version, license, url: repository_url(pkg.repository) ?? pkg.homepage, source: "npm" });
  }
  return entries;
}

const dpkg = (fields, pkg) => execFileSync("dpkg-query", ["-W", "-f", fields, pkg], { encoding: "utf8" });

/** The licence named first for the package's own files in its (machine-readable) copyright file. */
function copyright_license(pkg) {
  const file = `/usr/share/doc/${pkg}/copyright`;
  if (!existsSync(file)) return "UNKNOWN";
  const text = readFileSync(file, "utf8");
  const main = /^Files:\s*\*\s*$[\s\S]*?^License:\s*(.+)$/m.exec(text) ?? /^License:\s*(.+)$/m.exec(text);
  if (main) return main[1].trim();
  // A copyright file in free form: name the licence family it quotes.
  const lesser = /GNU Lesser General Public\s+License[\s\S]{0,200}?version (\d(?:\.\d)?)/i.exec(text);
  if (lesser) return `LGPL-${lesser[1]}+`;
  return "See the package's copyright file";
}

// Development packages of libraries that only the tests, benchmarks or fuzzing link with.
const NOT_SHIPPED = /^(libgtest|libgmock|libbenchmark|libclang-rt)/;

/** The runtime library packages behind each development package the build lists. */
function debian_entries() {
  const listed = execFileSync("bash", ["-c", "cat scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \\t' '\\n' | grep -- '-dev$' | sort -u"], { cwd: top, encoding: "utf8" })
    .split("\n")
    .filter((p) => p && !NOT_SHIPPED.test(p));
  const runtime = new Set();
  for (const dev of listed) {
    const depends = dpkg("${Depends}", dev);
    const libs = depends
      .split(",")
      .map((d) => /^\s*(lib[\w.+-]+)\s*\(=/.exec(d)?.[1])
      .filter((p) => p && !p.endsWith("-dev") && !p.endsWith("-bin"));
    for (const p of libs.length ? libs : [dev]) runtime.add(p);
  }
  return [...runtime].sort().map((pkg) => {
    const [version, homepage] = dpkg("${Version}\t${Homepage}", pkg).split("\t");
    return { name: pkg, version, license: copyright_license(pkg), url: homepage || undefined, source: "debian" };
  });
}

const entries = [...npm_entries(), ...debian_entries()];
writeFileSync(out, JSON.stringify(entries, null, 1) + "\n");
console.log(`licences: ${entries.length} packages in ${out}`);
