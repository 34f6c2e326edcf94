// The scripted agent's words: what it answers to a prompt, which steps it shows, and whether the
// prompt asks it to stop for a question or an approval. Replies are Markdown with a fenced code
// block, picked by what the prompt talks about, and vary with the prompt so that a person trying
// Qel sees a believable conversation.

export interface Step {
  kind: "reasoning" | "command" | "file_change" | "tool" | "web_search" | "plan";
  title: string;
  text?: string;
  command?: string;
  exitCode?: number;
  tool?: string;
  arguments?: Record<string, unknown>;
  changes?: { kind: string; path: string }[];
  items?: { text: string; completed: boolean }[];
}

export interface Script {
  steps: Step[];
  reply: string;
  /** Asks before answering: a question with options, or an approval. */
  ask?: { kind: "question" | "approval"; text: string; details?: string; options?: string[]; allowText?: boolean };
}

function hash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) >>> 0;
  return h;
}

const pick = <T>(list: readonly T[], seed: number): T => list[seed % list.length];

/** The first line of a prompt, shortened: the title of a new conversation. */
export function title_of(prompt: string): string {
  const line = prompt.trim().split("\n")[0].replace(/\s+/g, " ");
  return line.length > 48 ? `${line.slice(0, 47).trimEnd()}…` : line;
}

const LANGUAGES: [RegExp, string, string][] = [
  [/\bpython|\.py\b|pandas|django/i, "python", 'def main() -> None:\n    items = load_items("data.json")\n    for item in sorted(items, key=lambda i: i["name"]):\n        print(f"{item[\'name\']}: {item[\'count\']}")\n\n\nif __name__ == "__main__":\n    main()'],
  [/\brust\b|cargo|\.rs\b/i, "rust", 'fn main() {\n    let words: Vec<&str> = std::env::args().skip(1).collect();\n    for (i, w) in words.iter().enumerate() {\n        println!("{i}: {w}");\n    }\n}'],
  [/typescript|javascript|\bnode\b|react|\.tsx?\b/i, "ts", 'export function debounce<T extends unknown[]>(fn: (...args: T) => void, ms: number) {\n  let timer: ReturnType<typeof setTimeout> | undefined;\n  return (...args: T) => {\n    clearTimeout(timer);\n    timer = setTimeout(() => fn(...args), ms);\n  };\n}'],
  [/\bc\+\+|cpp|cmake/i, "cpp", '#include <iostream>\n#include <vector>\n\nint main() {\n    std::vector<int> v{3, 1, 2};\n    std::sort(v.begin(), v.end());\n    for (int x : v) std::cout << x << "\\n";\n}'],
  [/\bsql\b|database|sqlite|postgres/i, "sql", "SELECT name, COUNT(*) AS turns\nFROM conversations\nGROUP BY name\nORDER BY turns DESC\nLIMIT 10;"],
  [/bash|shell|script|\bgit\b|linux|terminal|command/i, "bash", 'set -euo pipefail\nfor f in *.log; do\n  echo "== $f"\n  tail -n 5 "$f"\ndone'],
];

function code_for(prompt: string): [string, string] {
  for (const [re, lang, code] of LANGUAGES) if (re.test(prompt)) return [lang, code];
  return ["bash", 'ls -la\ngit status --short\ngrep -rn "TODO" src/ | head'];
}

function topic_of(prompt: string): string {
  const t = prompt.trim().replace(/\s+/g, " ").replace(/[?.!]+$/, "");
  return t.length > 60 ? `${t.slice(0, 57)}…` : t;
}

/** What the prompt is about, without the asking words: "Explain what X is" gives "what X is". */
function subject_of(prompt: string): string {
  // "Explain how to X, and ask me first" is about X: every asking word and the closing request go.
  const t = topic_of(prompt)
    .replace(/^((please|can you|could you|explain|describe|tell me about|how do i|how to|show me how to)\s+)+/i, "")
    .replace(/[,;]?\s+(and|but)?\s*(first\s+)?(ask me|ask for|check with me)\b.*$/i, "");
  return t.charAt(0).toLowerCase() + t.slice(1);
}

/** Everything the agent does for one prompt. */
export function script_for(prompt: string): Script {
  const seed = hash(prompt);
  const [lang, code] = code_for(prompt);
  const topic = topic_of(prompt);
  const subject = subject_of(prompt);
  const steps: Step[] = [{ kind: "reasoning", title: "Thinking", text: `The user asks: ${topic}. Look at the workspace first, then answer.` }];
  let reply: string;

  if (/^\s*(hi|hello|hey|good (morning|evening|afternoon))\b/i.test(prompt)) {
    reply = pick(
      [
        "Hello! I'm the simulated agent on this computer. I can look around the workspace, run commands and write code.\n\nA few things you can try:\n\n- *Write a Python script that counts words*\n- *Explain what this repository does*\n- *Ask me a question before you start*\n\nFor example, this is the first thing I would run here:\n\n```bash\nls -la ~/work\n```",
        "Hi there 👋 Ready when you are.\n\nTell me what to work on; I'll show each step as I go. If you want me to check with you first, say **ask me** or **ask for approval**.\n\n```bash\ngit log --oneline | head -5\n```",
      ],
      seed,
    );
  } else if (/\b(list|steps|plan|how do i|how to)\b/i.test(prompt)) {
    steps.push({
      kind: "plan",
      title: "Plan",
      items: [
        { text: "Read the relevant files", completed: true },
        { text: "Draft the change", completed: true },
        { text: "Check it runs", completed: false },
      ],
    });
    reply = `Here is how I would ${subject.replace(/\?$/, "")}:\n\n1. Read the relevant files and note what already exists.\n2. Make the smallest change that works, then run it.\n3. Add a test that would fail without the change.\n4. Clean up and summarise what changed.\n\nA starting point:\n\n\`\`\`${lang}\n${code}\n\`\`\`\n\nWant me to go ahead with step 1?`;
  } else if (/\b(explain|what is|what's|why|describe)\b/i.test(prompt)) {
    steps.push({ kind: "web_search", title: `Searched the docs for "${topic.slice(0, 40)}"` });
    reply = `Short answer: it depends on where it runs, but the idea is simple.\n\nPut simply, ${subject} comes down to three things:\n\n- what goes in,\n- what the code does with it,\n- and what comes back out.\n\nThe smallest example I can show:\n\n\`\`\`${lang}\n${code}\n\`\`\`\n\nRead it top to bottom: each line does one of those three things. Ask me to go deeper into any part.`;
  } else {
    steps.push({ kind: "command", title: pick(["Ran ls -la", "Ran git status", "Ran rg TODO"], seed), command: pick(["ls -la", "git status --short", "rg TODO -n"], seed), exitCode: 0, text: pick(["total 24\ndrwxr-xr-x  5 sim sim 4096 .\n-rw-r--r--  1 sim sim  812 README.md\ndrwxr-xr-x  3 sim sim 4096 src", " M src/main.py\n?? notes.txt", "src/app.ts:12: // TODO: handle empty input"], seed) });
    if (seed % 2 === 0) steps.push({ kind: "file_change", title: "Edited 1 file", changes: [{ kind: "update", path: lang === "python" ? "src/main.py" : "src/main.ts" }] });
    reply = `${pick(["Done.", "All set.", "Here you go."], seed)} I looked at the workspace first, then worked on: **${topic}**.\n\nWhat I changed:\n\n- kept the existing structure,\n- added the missing piece,\n- made sure it runs.\n\n\`\`\`${lang}\n${code}\n\`\`\`\n\n${pick(["Let me know if you want tests for it.", "Run it and tell me what you see.", "I can also add error handling if you like."], seed >>> 3)}`;
  }

  // Work on the desktop: a screenshot that tells the screen's size in points, then a click in
  // those points (the live view marks it on the picture).
  if (/\b(screen|screenshot|click)\b/i.test(prompt)) {
    steps.push(
      { kind: "tool", tool: "screenshot", title: "Took a screenshot", text: JSON.stringify({ point_width: 1280, point_height: 720 }) },
      { kind: "tool", tool: "click", title: "Clicked the Files icon", arguments: { x: 320, y: 180 } },
    );
  }

  let ask: Script["ask"];
  if (/\b(approv|permission|allowed to)/i.test(prompt)) {
    ask = { kind: "approval", text: "Run `rm -rf build/` to start from a clean build?", details: "This deletes the build folder in the workspace." };
  } else if (/\b(ask me|question)\b/i.test(prompt)) {
    ask = { kind: "question", text: "Which language should I use?", options: ["Python", "TypeScript", "Rust"], allowText: true };
  }
  return { steps, reply, ask };
}

/** The reply cut into growing prefixes, a few words at a time, as a model streams it. */
export function chunks(reply: string, words = 3): string[] {
  const parts = reply.split(/(?<=\s)/);
  const out: string[] = [];
  for (let i = words; i < parts.length; i += words) out.push(parts.slice(0, i).join(""));
  out.push(reply);
  return out;
}
