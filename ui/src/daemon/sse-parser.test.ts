import { describe, expect, it } from "vitest";
import { SseParser, type StreamEvent } from "./sse-parser";

function parse(chunks: string[], lastId = "") {
  const events: StreamEvent[] = [];
  const parser = new SseParser(lastId, (e) => events.push(e));
  for (const chunk of chunks) parser.feed(chunk);
  return { events, parser };
}

describe("SseParser", () => {
  it("joins two data lines into one message event", () => {
    const { events } = parse(["data: a\ndata: b\n\n"]);
    expect(events).toEqual([{ type: "message", data: "a\nb", lastEventId: "" }]);
  });

  it("counts a carriage return at a chunk end and a line feed starting the next as one line end", () => {
    const { events } = parse(["data: a\r", "\ndata: b\r\n\r\n"]);
    expect(events).toEqual([{ type: "message", data: "a\nb", lastEventId: "" }]);
  });

  it.each([
    ["LF", "data: x\n\ndata: y\n\n"],
    ["CR", "data: x\r\rdata: y\r\r\n"],
    ["CRLF", "data: x\r\n\r\ndata: y\r\n\r\n"],
  ])("accepts %s line ends", (_name, text) => {
    expect(parse([text]).events.map((e) => e.data)).toEqual(["x", "y"]);
  });

  it("holds a trailing carriage return until the next chunk", () => {
    const { events, parser } = parse(["data: x\r\r"]);
    expect(events).toHaveLength(0);
    parser.feed("\n");
    expect(events.map((e) => e.data)).toEqual(["x"]);
  });

  it("ignores an id with a NUL character", () => {
    const { events, parser } = parse(["id: 7\ndata: a\n\nid: 8\0x\ndata: b\n\n"]);
    expect(events.map((e) => e.lastEventId)).toEqual(["7", "7"]);
    expect(parser.lastEventId).toBe("7");
  });

  it("remembers the id of an event without data but delivers nothing", () => {
    const { events, parser } = parse(["id: 42\nevent: ping\n\n"], "1");
    expect(events).toEqual([]);
    expect(parser.lastEventId).toBe("42");
  });

  it("puts an id in force only when its event is dispatched", () => {
    const { parser } = parse(["id: 9\ndata: x\n"], "3");
    expect(parser.lastEventId).toBe("3");
    parser.feed("\n");
    expect(parser.lastEventId).toBe("9");
  });

  it("keeps the id across events and resets the type after each dispatch", () => {
    const { events } = parse(["event: session\nid: 5\ndata: {}\n\ndata: 2\n\n"]);
    expect(events).toEqual([
      { type: "session", data: "{}", lastEventId: "5" },
      { type: "message", data: "2", lastEventId: "5" },
    ]);
  });

  it("handles comments, bare field names and only one leading blank", () => {
    const { events } = parse([": keep-alive\ndata\ndata:  two\ndata:x\nfoo: bar\n\n"]);
    expect(events).toEqual([{ type: "message", data: "\n two\nx", lastEventId: "" }]);
  });

  it.each([
    ["retry: 5000", 5000],
    ["retry: 0", 0],
    ["retry: 12a", undefined],
    ["retry: -5", undefined],
    ["retry:", undefined],
  ])("%s sets the delay to %s", (line, expected) => {
    expect(parse([`${line}\n`]).parser.retry).toBe(expected);
  });
});
