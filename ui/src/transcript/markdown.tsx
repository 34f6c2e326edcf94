import "./transcript.css";
import { createContext, memo, useContext, useMemo, type ComponentProps, type ReactNode } from "react";
import Markdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { AuthImage } from "./auth-image";
import { CodeBlock } from "./code-block";

const LANGUAGE = /(?:^|\s)language-([A-Za-z0-9_+-]+)(?:\s|$)/;

/** Fenced blocks with a language, and any multi-line code, become code blocks; the rest stays inline. */
export function code_block_of(className: string | undefined, text: string): { code: string; language: string } | null {
  const language = LANGUAGE.exec(className ?? "")?.[1];
  if (!language && !text.includes("\n")) return null;
  return { code: text.replace(/\n$/, ""), language: language ?? "" };
}

/** Only addresses of safe schemes survive; the rest of the link stays as text. */
export function safe_url(url: string): string {
  return defaultUrlTransform(url);
}

/**
 * What a Markdown image becomes. Only the daemon's own artifacts (its base URL, "/artifacts/" and
 * one path segment) are fetched, with the token; any other address would be fetched as soon as the
 * reply shows, so an agent led by text it read could send data out in it: it is a link instead.
 */
export function markdown_image(src: string | undefined, baseUrl: string): { artifact: string } | { link: string } | null {
  if (!src) return null;
  const prefix = `${baseUrl}/artifacts/`;
  if (baseUrl && src.startsWith(prefix)) {
    const name = src.slice(prefix.length);
    if (name !== "" && !/[/?#]/.test(name)) {
      try {
        return { artifact: decodeURIComponent(name) };
      } catch {
        // A malformed escape names no artifact; the address stays a link.
      }
    }
  }
  return { link: src };
}

const LINK = "text-accent underline-offset-2 hover:underline";

/**
 * Set inside a link: nothing there (an image, a footnote reference) may become a link of its own: a
 * link in a link, whose click would open its address instead of the one the text links to.
 */
const InLink = createContext(false);

const in_link = (children: ReactNode) => <InLink.Provider value={true}>{children}</InLink.Provider>;

/**
 * A link of agent text; inside another link (a footnote reference in a link's text), its text only.
 * A footnote reference carries the id its footnote's way back ("↩") leads to: it keeps it, also as
 * text only, or the way back would lead nowhere.
 */
function Link({ href, id, children }: ComponentProps<"a">) {
  if (useContext(InLink)) return id && href?.startsWith("#") ? <span id={id}>{children}</span> : <>{children}</>;
  if (!href) return <span>{children}</span>;
  // A link within the text (a footnote and its way back) scrolls to its place in this reply; the
  // same footnote ids recur in every reply, so the search stays inside this one.
  if (href.startsWith("#")) {
    return (
      <a
        href={href}
        id={id}
        className={LINK}
        onClick={(event) => {
          event.preventDefault();
          // The ids themselves keep their labels escaped (a footnote "[^é]" is "…fn-%C3%A9"), while a
          // place named by hand may be written plainly: either reaches it.
          const written = href.slice(1);
          let decoded = written;
          try {
            decoded = decodeURIComponent(written);
          } catch {
            // A malformed escape names the place as written.
          }
          const root = event.currentTarget.closest(".prose-qel");
          const target = [...(root?.querySelectorAll("[id]") ?? [])].find((el) => el.id === written || el.id === decoded);
          target?.scrollIntoView({ block: "center", behavior: "smooth" });
        }}
      >
        {in_link(children)}
      </a>
    );
  }
  return (
    <a href={href} target="_blank" rel="noreferrer noopener" className={LINK}>
      {in_link(children)}
    </a>
  );
}

const COMPONENTS: Components = {
  // The block itself draws its frame, so the <pre> around it adds nothing.
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const text = String(children ?? "");
    const block = code_block_of(className, text);
    if (!block) return <code className="rounded bg-muted px-1 py-px font-mono text-[0.92em]">{children}</code>;
    return <CodeBlock code={block.code} language={block.language} />;
  },
  a: Link,
  input: ({ checked, type }) =>
    type === "checkbox" ? <input type="checkbox" checked={!!checked} readOnly disabled className="mr-1.5 align-middle" /> : null,
};

/**
 * An image of agent text that is not fetched: a link to its address, or, inside a link, only its
 * alternative text (its address when it has none), so the click opens what the text links to.
 */
function ImageLink({ link, alt }: { link: string; alt: string }) {
  if (useContext(InLink)) return <span data-image-text>{alt || link}</span>;
  return (
    <a href={link} target="_blank" rel="noreferrer noopener" className={LINK} data-image-link>
      {alt || link}
    </a>
  );
}

/** The renderers of one daemon: its artifacts show as images, other images as links. */
function components_for(baseUrl: string): Components {
  return {
    ...COMPONENTS,
    img: ({ src, alt }) => {
      const image = markdown_image(typeof src === "string" ? src : undefined, baseUrl);
      if (image && "artifact" in image) return <AuthImage baseUrl={baseUrl} artifact={image.artifact} alt={alt ?? ""} className="max-h-[420px]" />;
      if (!image) return <span>{alt}</span>;
      return <ImageLink link={image.link} alt={alt ?? ""} />;
    },
  };
}

/**
 * Lines a run holds at least before the text may be cut after it: every top-level block is a run of
 * its own, so a growing reply parses only its last block again. Parsing a text in runs costs about
 * what parsing it whole does.
 */
export const BLOCK_LINES = 1;

/** An opening fence: its run of backticks or tildes; a backtick fence's info string holds no backtick. */
const FENCE_OPEN = /^ {0,3}(`{3,}(?=[^`]*$)|~{3,})/;
/** A closing fence: the same character as the opening one, at least as many, nothing after but blanks. */
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
/** A link reference or footnote definition, which a text's other blocks may refer to. */
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

/**
 * Cuts a text into runs of whole Markdown blocks, so that a reply growing at its end only parses its
 * last run again. A cut falls only on a blank line outside a code fence whose next line starts a new
 * top-level block (not indented, not continuing a list or a table). A text with definitions stays
 * whole, since a reference in one run would not find its definition in another.
 */
export function split_blocks(text: string, min = BLOCK_LINES): string[] {
  const lines = text.split("\n");
  if (lines.length <= min || DEFINITION.test(text)) return [text];
  const blocks: string[] = [];
  let start = 0;
  // The run that opened the code block the line is in; inside it, only a line of the same
  // character, at least as long and with no info string, closes it (a "```python" line inside a
  // "````" block is code).
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (fence === null) {
      const open = FENCE_OPEN.exec(line);
      if (open) fence = open[1]!;
      else if (line.trim() === "" && i - start >= min) {
        const next = lines[i + 1];
        if (next === undefined || next === "" || /^\s|^([-*+]|\d+[.)])\s|^\|/.test(next)) continue;
        blocks.push(lines.slice(start, i).join("\n"));
        start = i + 1;
      }
      continue;
    }
    const close = FENCE_CLOSE.exec(line);
    if (close && close[1]![0] === fence[0] && close[1]!.length >= fence.length) fence = null;
  }
  blocks.push(lines.slice(start).join("\n"));
  return blocks;
}

const MarkdownBlock = memo(function MarkdownBlock({ text, components }: { text: string; components: Components }) {
  return (
    <Markdown remarkPlugins={[remarkGfm]} components={components} urlTransform={safe_url} skipHtml={false}>
      {text}
    </Markdown>
  );
});

/**
 * Agent text as GitHub-flavoured Markdown; raw HTML stays text and is never rendered as markup.
 * `baseUrl` is the daemon whose artifacts the text may show; without it every image is a link.
 */
export const MarkdownView = memo(function MarkdownView({ text, baseUrl = "" }: { text: string; baseUrl?: string }) {
  const components = useMemo(() => components_for(baseUrl), [baseUrl]);
  return (
    <div className="prose-qel">
      {split_blocks(text).map((block, i) => (
        <MarkdownBlock key={i} text={block} components={components} />
      ))}
    </div>
  );
});
