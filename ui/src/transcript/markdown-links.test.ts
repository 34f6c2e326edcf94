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
});
