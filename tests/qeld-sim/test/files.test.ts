import { after, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { start_sim, type Sim } from "../src/server.ts";

let sim: Sim;
const get = (path: string, headers: Record<string, string> = {}, method = "GET") =>
  fetch(`${sim.url}${path}`, { method, headers: { Authorization: `Bearer ${sim.state.token}`, ...headers } });

before(async () => {
  sim = await start_sim({ token: "tok" });
});
after(() => sim.close());
beforeEach(() => sim.state.reset());

describe("shared folder", () => {
  it("lists folders and files and never reaches outside the shared folder", async () => {
    await sim.state.files.put("docs/2024/a.txt", Buffer.from("abc"));
    await sim.state.files.put(".hidden", Buffer.from("h"));
    const root = await (await get("/files")).json();
    assert.deepEqual([root.folders, root.files], [[{ name: "docs" }], []]);
    const sub = await (await get("/files?path=docs%2F2024")).json();
    assert.deepEqual(sub.files, [{ name: "a.txt", size: 3 }]);
    for (const path of ["/files/..%2F..%2Fetc%2Fpasswd", "/files/docs/..%2F..%2Fx", "/files?path=..", "/files/a%5Cb"]) {
      assert.equal((await get(path)).status, 400, path);
    }
    assert.equal((await get("/files/nothing.txt", {}, "HEAD")).status, 404);
  });

  it("answers HEAD and ranged GETs with the ETag and digest, and 412 once the file changed", async () => {
    const data = Buffer.from("0123456789");
    await sim.state.files.put("f.bin", data);
    const head = await get("/files/f.bin", {}, "HEAD");
    assert.equal(head.headers.get("content-length"), "10");
    assert.equal(head.headers.get("x-content-sha256"), createHash("sha256").update(data).digest("hex"));
    const etag = head.headers.get("etag")!;
    assert.match(etag, /^"[0-9a-f]{32}"$/);
    const part = await get("/files/f.bin", { Range: "bytes=2-5", "If-Match": etag });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get("content-range"), "bytes 2-5/10");
    assert.equal(await part.text(), "2345");
    await sim.state.files.put("f.bin", Buffer.from("changed!!!"));
    assert.equal((await get("/files/f.bin", { Range: "bytes=0-3", "If-Match": etag })).status, 412);
  });

  it("takes a tus upload and moves it into place on /complete with its digest", async () => {
    const data = Buffer.from("hello tus");
    const meta = `filename ${Buffer.from("h.txt").toString("base64")},relativePath ${Buffer.from("in/h.txt").toString("base64")}`;
    const created = await fetch(`${sim.url}/file-uploads/`, {
      method: "POST",
      headers: { Authorization: "Bearer tok", "Tus-Resumable": "1.0.0", "Upload-Length": String(data.length), "Upload-Metadata": meta },
    });
    assert.equal(created.status, 201);
    const location = new URL(created.headers.get("location")!, sim.url).href;
    assert.match(location, /\/file-uploads\/[0-9a-f]{32}$/);
    const early = await fetch(`${location}/complete`, { method: "POST", headers: { Authorization: "Bearer tok" } });
    assert.equal(early.status, 409);
    const patched = await fetch(location, {
      method: "PATCH",
      headers: { Authorization: "Bearer tok", "Tus-Resumable": "1.0.0", "Upload-Offset": "0", "Content-Type": "application/offset+octet-stream" },
      body: data,
    });
    assert.equal(patched.status, 204);
    const done = await (await fetch(`${location}/complete`, { method: "POST", headers: { Authorization: "Bearer tok" } })).json();
    assert.deepEqual(done, { sha256: createHash("sha256").update(data).digest("hex"), size: data.length, name: "in/h.txt" });
    assert.equal(existsSync(join(sim.state.files.root, "in/h.txt")), true);
  });
});
