import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { MarkdownView } from "./markdown";

const links = (text: string) =>
  [...renderToString(createElement(MarkdownView, { text })).matchAll(/<a [^>]*>/g)].map((m) => m[0]);

describe("links in agent text", () => {
  it.each([
    ["a web address opens outside, without referrer", "See [the docs](https://example.com/a).", true],
    ["an autolink opens outside", "See https://example.com/b today.", true],
    ["a link to a place in the text stays in the page", "Go to [the end](#the-end).", false],
  ])("%s", (_what, text, outside) => {
    const [link] = links(text);
    expect(link).toBeDefined();
    expect(link!.includes('target="_blank"')).toBe(outside);
    expect(link!.includes('rel="noreferrer noopener"')).toBe(outside);
  });

  it("footnote references and their way back stay in the page", () => {
    const found = links("A claim[^1] here.\n\n[^1]: The source.");
    expect(found.some((a) => a.includes("#user-content-fn-1"))).toBe(true);
    expect(found.some((a) => a.includes("#user-content-fnref-1"))).toBe(true);
    expect(found.filter((a) => a.includes('target="_blank"'))).toEqual([]);
  });

  it.each([
    ["a reference in the text: the way back leads to the reference link", "A claim[^1] here.\n\n[^1]: The source.", '<a href="#user-content-fn-1"'],
    ["a reference in a link's text: the way back leads to its number", "A [claim[^1]](https://ci.example/run) here.\n\n[^1]: The source.", "<span"],
  ])("%s, and the reference to its footnote", (_what, text, reference) => {
    const html = renderToString(createElement(MarkdownView, { text }));
    const back = /<a [^>]*href="#user-content-fnref-1"[^>]*>↩<\/a>/.exec(html);
    expect(back).not.toBeNull();
    expect(element_with_id(html, "user-content-fnref-1")?.startsWith(reference)).toBe(true);
    // The footnote is there to be reached, and holds the way back.
    const footnote = element_with_id(html, "user-content-fn-1");
    expect(footnote?.startsWith("<li")).toBe(true);
    expect(html.indexOf(footnote!)).toBeLessThan(back!.index);
  });
});

/** The opening tag of the element with the id, if one is rendered. */
function element_with_id(html: string, id: string): string | undefined {
  return [...html.matchAll(/<[a-z][^>]*>/g)].map((m) => m[0]).find((tag) => tag.includes(` id="${id}"`));
}

/** Each link of the rendered text: its address, its text, whether an image shows in it, and how deep it sits in other links. */
function rendered_links(text: string, baseUrl = "") {
  const html = renderToString(createElement(MarkdownView, { text, baseUrl }));
  const found: { href: string; text: string; image: boolean; depth: number }[] = [];
  const open: (typeof found)[number][] = [];
  for (const m of html.matchAll(/<a\b([^>]*)>|<\/a>|<img\b[^>]*>|<span[^>]*role="img"[^>]*>|<[^>]+>|([^<]+)/g)) {
    if (m[0].startsWith("<a")) {
      const link = { href: /href="([^"]*)"/.exec(m[1]!)?.[1] ?? "", text: "", image: false, depth: open.length };
      found.push(link);
      open.push(link);
    } else if (m[0] === "</a>") open.pop();
    else if (m[0].startsWith("<img") || m[0].includes('role="img"')) open.forEach((l) => (l.image = true));
    else if (m[2]) open.forEach((l) => (l.text += m[2]));
  }
  return found;
}

describe("images and footnote references inside links", () => {
  const base = "http://10.0.0.2:7777";
  it.each([
    [
      "an image from elsewhere shows as its alternative text, and the link opens the linked address",
      "[![build](https://ci.example/badge.svg)](https://ci.example/run)",
      [{ href: "https://ci.example/run", text: "build", image: false, depth: 0 }],
    ],
    [
      "one without alternative text shows its address as text",
      "[![](https://ci.example/badge.svg)](https://ci.example/run)",
      [{ href: "https://ci.example/run", text: "https://ci.example/badge.svg", image: false, depth: 0 }],
    ],
    [
      "a reference link holding one does the same",
      "[![build][badge]][run]\n\n[badge]: https://ci.example/badge.svg\n[run]: https://ci.example/run",
      [{ href: "https://ci.example/run", text: "build", image: false, depth: 0 }],
    ],
    [
      "the daemon's own artifact stays an image inside the one link",
      `[![screen](${base}/artifacts/a1)](https://ci.example/run)`,
      [{ href: "https://ci.example/run", text: "", image: true, depth: 0 }],
    ],
    [
      "a footnote reference in a link's text shows as its number, and the link opens the linked address",
      "A [claim[^1]](https://ci.example/run) here.\n\n[^1]: The source.",
      [
        { href: "https://ci.example/run", text: "claim1", image: false, depth: 0 },
        { href: "#user-content-fnref-1", text: "↩", image: false, depth: 0 },
      ],
    ],
    [
      "outside a link a footnote reference is still a link to its footnote",
      "A claim[^1] and [the run](https://ci.example/run).\n\n[^1]: The source.",
      [
        { href: "#user-content-fn-1", text: "1", image: false, depth: 0 },
        { href: "https://ci.example/run", text: "the run", image: false, depth: 0 },
        { href: "#user-content-fnref-1", text: "↩", image: false, depth: 0 },
      ],
    ],
    [
      "outside a link an image from elsewhere is still a link to its address",
      "See ![build](https://ci.example/badge.svg) and [the run](https://ci.example/run).",
      [
        { href: "https://ci.example/badge.svg", text: "build", image: false, depth: 0 },
        { href: "https://ci.example/run", text: "the run", image: false, depth: 0 },
      ],
    ],
  ])("%s", (_what, text, links) => expect(rendered_links(text, base)).toEqual(links));
});
