import { describe, expect, it } from "vitest";
import { base_name, byte_size, local_crumbs, local_join, local_parent, remote_crumbs, remote_join, remote_parent, remote_url_path, sort_entries } from "./paths";
import { check_upload_location, INVALID_LOCATION } from "./location";

describe("shared-folder paths", () => {
  it("joins, finds parents and encodes segment by segment", () => {
    expect(remote_join("", "a.txt")).toBe("a.txt");
    expect(remote_join("docs/2024", "a.txt")).toBe("docs/2024/a.txt");
    expect(remote_parent("docs/2024")).toBe("docs");
    expect(remote_parent("docs")).toBe("");
    expect(remote_url_path("a b/c#d/100%?.txt")).toBe("a%20b/c%23d/100%25%3F.txt");
    expect(remote_crumbs("docs/2024", "share").map((c) => [c.label, c.path])).toEqual([
      ["share", ""],
      ["docs", "docs"],
      ["2024", "docs/2024"],
    ]);
  });
});

describe("local paths", () => {
  it.each([
    ["/home/me/Downloads", "/home/me"],
    ["/home", "/"],
    ["/", null],
    ["/home/me/", "/home"],
    ["C:\\Users\\me\\Downloads", "C:\\Users\\me"],
    ["C:\\Users", "C:\\"],
    ["C:\\", null],
    ["C:", null],
    ["D:\\data\\", "D:\\"],
    ["relative", null],
  ])("parent of %s is %s", (path, parent) => {
    expect(local_parent(path)).toBe(parent);
  });

  it.each([
    ["/home/me", "a.txt", "/home/me/a.txt"],
    ["/", "a.txt", "/a.txt"],
    ["C:\\Users\\me", "a.txt", "C:\\Users\\me\\a.txt"],
    ["C:\\", "a.txt", "C:\\a.txt"],
    ["C:/mixed\\path", "a.txt", "C:/mixed\\path/a.txt"],
  ])("joins %s and %s", (folder, name, out) => {
    expect(local_join(folder, name)).toBe(out);
  });

  it("names the last segment with either separator", () => {
    expect(base_name("/home/me/photos/")).toBe("photos");
    expect(base_name("C:\\Users\\me\\")).toBe("me");
    expect(base_name("C:\\")).toBe("C:");
    expect(base_name("/")).toBe("");
  });

  it("builds crumbs up to Home, or to the top of another drive", () => {
    const crumbs = (folder: string, home: string) => local_crumbs(folder, home).map((c) => c.label);
    expect(crumbs("C:\\Users\\me\\Downloads", "C:\\Users\\me")).toEqual(["Home", "Downloads"]);
    expect(crumbs("D:\\data", "C:\\Users\\me")).toEqual(["D:", "data"]);
    expect(crumbs("/srv/share", "/home/me")).toEqual(["/", "srv", "share"]);
    expect(crumbs("/home/me", "/home/me")).toEqual(["Home"]);
  });
});

describe("listing order and sizes", () => {
  it("puts folders first and sorts names naturally, ignoring case and accents", () => {
    const entries = [
      { name: "file10.txt", dir: false },
      { name: "File2.txt", dir: false },
      { name: "zeta", dir: true },
      { name: "élan.txt", dir: false },
      { name: "Alpha", dir: true },
      { name: "file1.txt", dir: false },
      { name: "eland.txt", dir: false },
    ];
    expect(sort_entries(entries).map((e) => e.name)).toEqual(["Alpha", "zeta", "élan.txt", "eland.txt", "file1.txt", "File2.txt", "file10.txt"]);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [1024 * 1024 * 5.25, "5.3 MiB"],
    [1024 ** 3 * 1.5, "1.50 GiB"],
  ])("%d bytes show as %s", (n, text) => {
    expect(byte_size(n)).toBe(text);
  });
});

describe("upload location rule", () => {
  const base = "http://127.0.0.1:7777/";
  const id = "0123456789abcdef0123456789abcdef";
  it.each([
    [`/file-uploads/${id}`, `http://127.0.0.1:7777/file-uploads/${id}`],
    [id, `http://127.0.0.1:7777/file-uploads/${id}`],
    [`http://127.0.0.1:7777/file-uploads/${id}`, `http://127.0.0.1:7777/file-uploads/${id}`],
  ])("accepts %s", (location, out) => {
    expect(check_upload_location(base, location)).toBe(out);
  });

  it.each([
    [`http://127.0.0.2:7777/file-uploads/${id}`, "another origin"],
    [`https://127.0.0.1:7777/file-uploads/${id}`, "another scheme"],
    [`/other/${id}`, "outside the collection"],
    [`/file-uploads/${id}?x=1`, "a query"],
    [`/file-uploads/${id}?`, "an empty query"],
    [`/file-uploads/${id}#f`, "a fragment"],
    [`http://me:pw@127.0.0.1:7777/file-uploads/${id}`, "user info"],
    [`http://me@127.0.0.1:7777/file-uploads/${id}`, "a user name"],
    [`/file-uploads/${id.toUpperCase()}`, "upper-case hex"],
    [`/file-uploads/${id}0`, "33 digits"],
    [`/file-uploads/${id.slice(1)}`, "31 digits"],
    [`/file-uploads/${id}/x`, "a longer path"],
    ["/file-uploads/", "the collection itself"],
  ])("refuses %s (%s)", (location) => {
    expect(() => check_upload_location(base, location)).toThrow(INVALID_LOCATION);
  });

  it("accepts the collection only for the creation request, and keeps a base URL's path", () => {
    expect(check_upload_location(base, "http://127.0.0.1:7777/file-uploads/", true)).toBe("http://127.0.0.1:7777/file-uploads/");
    expect(check_upload_location("http://h:1/qeld//", `/qeld/file-uploads/${id}`)).toBe(`http://h:1/qeld/file-uploads/${id}`);
    expect(() => check_upload_location("http://h:1/qeld", `/file-uploads/${id}`)).toThrow(INVALID_LOCATION);
  });
});
