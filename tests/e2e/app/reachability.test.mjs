// The page talks to daemons itself. A daemon on the LAN has an http:// origin that is neither
// loopback nor the page's own: neither mixed-content rules nor CORS of the program's origin may
// block requests, event streams or WebSockets to it. The runner provides such an address and
// host name inside a private network namespace (10.77.0.1, daemon.lan).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { startApp, pageReady, freshHome, shippedBinary } from "./lib/harness.mjs";

const lanAddr = process.env.QEL_E2E_LAN_ADDR;
const lanHost = process.env.QEL_E2E_LAN_HOST;
const skip = lanAddr ? false : "needs the runner's private network namespace";

let server, port, app, home;
const cors = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "authorization, content-type",
  "access-control-allow-methods": "GET, POST, DELETE",
};

// A minimal daemon stand-in: JSON with a bearer check, an event stream, a WebSocket echo.
function daemon(req, res) {
  if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
  if (req.headers.authorization !== "Bearer secret-token") return res.writeHead(401, cors).end();
  if (req.url === "/health") {
    res.writeHead(200, { ...cors, "content-type": "application/json" });
    return res.end(JSON.stringify({ ok: true, origin: req.headers.origin ?? null }));
  }
  if (req.url === "/events") {
    res.writeHead(200, { ...cors, "content-type": "text/event-stream", "cache-control": "no-cache" });
    let n = 0;
    const timer = setInterval(() => {
      res.write(`data: ${JSON.stringify({ n: ++n })}\n\n`);
      if (n === 3) { clearInterval(timer); res.end(); }
    }, 30);
    return;
  }
  res.writeHead(404, cors).end();
}

function websocket(req, socket) {
  const accept = createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.once("data", (frame) => {
    // One short masked text frame from the client: unmask it and send it back unmasked.
    const len = frame[1] & 0x7f;
    const mask = frame.subarray(2, 6);
    const text = Buffer.from(frame.subarray(6, 6 + len).map((b, i) => b ^ mask[i % 4]));
    socket.write(Buffer.concat([Buffer.from([0x81, text.length]), text]));
  });
  socket.on("error", () => {});
}

before(async () => {
  if (skip) return;
  server = createServer(daemon);
  server.on("upgrade", websocket);
  await new Promise((ok) => server.listen(0, "0.0.0.0", ok));
  port = server.address().port;
  home = freshHome();
  app = await startApp({ binary: shippedBinary, env: home.env });
  await pageReady(app);
});
after(async () => {
  await app?.close();
  server?.closeAllConnections?.();
  server?.close();
  home?.remove();
});

for (const host of [lanAddr, lanHost]) {
  test(`the page reaches a daemon at http://${host ?? "<LAN host>"}`, { skip }, async () => {
    const base = `http://${host}:${port}`;
    const r = await app.run(`async (base) => {
      const auth = { authorization: "Bearer secret-token" };
      const health = await fetch(base + "/health", { headers: auth });
      const denied = await fetch(base + "/health");
      const stream = await fetch(base + "/events", { headers: auth });
      const reader = stream.body.getReader();
      let text = "";
      for (;;) { const { done, value } = await reader.read(); if (done) break; text += new TextDecoder().decode(value); }
      const echoed = await new Promise((ok) => {
        const ws = new WebSocket(base.replace("http:", "ws:") + "/ws");
        ws.onopen = () => ws.send("hello daemon");
        ws.onmessage = (e) => { ok(e.data); ws.close(); };
        ws.onerror = () => ok("websocket error");
      });
      return { health: [health.status, await health.json()], denied: denied.status, events: text.match(/data: .*/g), echoed };
    }`, base);
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value, {
      health: [200, { ok: true, origin: "qel://localhost" }],
      denied: 401,
      events: ['data: {"n":1}', 'data: {"n":2}', 'data: {"n":3}'],
      echoed: "hello daemon",
    });
  });
}
