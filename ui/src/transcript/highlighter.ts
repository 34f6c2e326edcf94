import type { HighlighterCore, ThemedToken } from "shiki/core";

/** Grammars we ship; each is its own chunk, fetched the first time a block needs it. */
const GRAMMARS: Record<string, () => Promise<unknown>> = {
  bash: () => import("shiki/langs/bash.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  typescript: () => import("shiki/langs/typescript.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  swift: () => import("shiki/langs/swift.mjs"),
  html: () => import("shiki/langs/html.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
  toml: () => import("shiki/langs/toml.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  diff: () => import("shiki/langs/diff.mjs"),
  markdown: () => import("shiki/langs/markdown.mjs"),
  applescript: () => import("shiki/langs/applescript.mjs"),
};

const ALIASES: Record<string, string> = {
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  console: "bash",
  js: "javascript",
  ts: "typescript",
  py: "python",
  yml: "yaml",
  md: "markdown",
  rs: "rust",
};

export const LIGHT_THEME = "github-light";
export const DARK_THEME = "github-dark";

/** The grammar a block's language is highlighted with; "text" for anything we don't ship. */
export function grammar_for(language: string): string {
  const name = language.toLowerCase();
  const resolved = ALIASES[name] ?? name;
  return resolved in GRAMMARS ? resolved : "text";
}

let highlighter: Promise<HighlighterCore> | null = null;
const loading = new Map<string, Promise<void>>();

function create(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import("shiki/core"),
      import("shiki/engine/javascript"),
    ]);
    return createHighlighterCore({
      themes: [import("shiki/themes/github-light.mjs"), import("shiki/themes/github-dark.mjs")],
      langs: [],
      engine: createJavaScriptRegexEngine(),
    });
  })();
  // A failed start is not kept: the next block tries again.
  highlighter.catch(() => (highlighter = null));
  return highlighter;
}

async function ensure(core: HighlighterCore, grammar: string): Promise<void> {
  if (grammar === "text" || core.getLoadedLanguages().includes(grammar)) return;
  let pending = loading.get(grammar);
  if (!pending) {
    pending = GRAMMARS[grammar]!().then((module) => core.loadLanguage((module as { default: never }).default));
    loading.set(grammar, pending);
    pending.catch(() => loading.delete(grammar));
  }
  await pending;
}

/** One coloured run of code: the text stays text; only its colours come from the themes. */
export interface CodeToken {
  content: string;
  light?: string;
  dark?: string;
}

let queue: Promise<unknown> = Promise.resolve();

/** A task of its own for `job`, after every job queued before it. */
function in_turn<T>(job: () => T): Promise<T> {
  const run = queue.then(
    () =>
      new Promise<T>((resolve, reject) => {
        // A message, not a timer: chained timers are held back a few milliseconds each.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          channel.port1.close();
          try {
            resolve(job());
          } catch (error) {
            reject(error);
          }
        };
        channel.port2.postMessage(null);
      }),
  );
  queue = run.catch(() => {});
  return run;
}

/**
 * How many more times a block is coloured when a line of it ran out of time. A line is given a
 * fixed stretch of clock time and whatever is left of it when that runs out stays plain; the first
 * lines coloured while a grammar's patterns are still being compiled, on a busy machine, can run
 * out for that reason alone, and colour fully once the patterns are ready. A line that keeps
 * running out (a pattern that takes ages on it) stays plain after these tries, each in a task of
 * its own.
 */
export const RECOLOUR_TRIES = 2;

/**
 * Lines of coloured tokens for `code`, both themes at once so a theme switch needs no work. Blocks
 * are coloured one per task: a conversation that opens with dozens of them still draws and answers
 * input between two blocks.
 */
export async function highlight(code: string, language: string): Promise<CodeToken[][]> {
  const grammar = grammar_for(language);
  const core = await create();
  await ensure(core, grammar);
  for (let tries = 0; ; tries++) {
    // Each try waits behind the blocks queued meanwhile: a slow block holds up no other.
    const { lines, ranOut } = await in_turn(() => tokens_of(core, code, grammar));
    if (!ranOut || tries >= RECOLOUR_TRIES) return lines;
  }
}

type Tokenizer = (line: string, state: unknown, timeLimit?: number) => { stoppedEarly: boolean };

/**
 * The coloured lines, and whether any line ran out of time. The highlighter drops that fact, so it
 * is read from the grammar's own line results while the block is coloured.
 */
function tokens_of(core: HighlighterCore, code: string, grammar: string): { lines: CodeToken[][]; ranOut: boolean } {
  let ranOut = false;
  const watched = grammar === "text" ? null : (core.getLanguage(grammar) as unknown as Record<string, Tokenizer>);
  const methods = ["tokenizeLine", "tokenizeLine2"] as const;
  if (watched) {
    for (const name of methods) {
      const tokenize = watched[name]!;
      watched[name] = (...args) => {
        const result = tokenize.apply(watched, args);
        if (result.stoppedEarly) ranOut = true;
        return result;
      };
    }
  }
  try {
    const lines = core.codeToTokensWithThemes(code, {
      lang: grammar,
      themes: { light: LIGHT_THEME, dark: DARK_THEME },
    });
    return {
      lines: lines.map((line) =>
        line.map((token) => ({
          content: token.content,
          light: color_of(token.variants.light),
          dark: color_of(token.variants.dark),
        })),
      ),
      ranOut,
    };
  } finally {
    // The grammar's own methods again (they live on its class; the watchers were its own fields).
    if (watched) for (const name of methods) delete watched[name];
  }
}

function color_of(token: Pick<ThemedToken, "color"> | undefined): string | undefined {
  return token?.color;
}
