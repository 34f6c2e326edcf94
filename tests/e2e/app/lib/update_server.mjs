// A local HTTPS update server with a minisign key pair and a certificate made for this run, and a
// copy of the test variant of the program that an install may replace.
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { testBinary } from "./harness.mjs";

export async function startUpdateServer(home) {
  execFileSync("minisign", ["-G", "-W", "-p", join(home.root, "test.pub"), "-s", join(home.root, "test.key")], { stdio: "ignore" });
  const pubkey = readFileSync(join(home.root, "test.pub")).toString("base64");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", join(home.root, "server.key"), "-out", join(home.root, "server.crt"), "-days", "2",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
  const cert = join(home.root, "server.crt");
  // `gate`, when set, is a promise the second half of a download waits for.
  const serve = { manifest: null, package: Buffer.alloc(0), status: 200, hang: false, gate: null };
  const server = createServer({ key: readFileSync(join(home.root, "server.key")), cert: readFileSync(cert) }, (req, res) => {
    if (req.url === "/qel/latest.json") {
      if (serve.hang) return; // never answers
      if (!serve.manifest) return res.writeHead(204).end();
      res.writeHead(serve.status, { "content-type": "application/json" });
      return res.end(JSON.stringify(serve.manifest));
    }
    if (req.url === "/download/qel") {
      // Two pieces, so that progress is reported more than once.
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": serve.package.length });
      const half = Math.floor(serve.package.length / 2);
      res.write(serve.package.subarray(0, half));
      const rest = () => res.end(serve.package.subarray(half));
      return serve.gate ? void serve.gate.then(rest) : setTimeout(rest, 50);
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const port = server.address().port;

  const sign = (content) => {
    const file = join(home.root, "package-to-sign");
    writeFileSync(file, content);
    execFileSync("minisign", ["-S", "-s", join(home.root, "test.key"), "-m", file, "-x", file + ".minisig", "-t", "qel test update"], { stdio: "ignore" });
    return readFileSync(file + ".minisig").toString("base64");
  };
  const offer = (version, content, signature) => {
    serve.package = content;
    serve.manifest = {
      version,
      notes: "Test release",
      pub_date: "2025-02-01T12:00:00Z",
      platforms: { "linux-x86_64": { url: `https://127.0.0.1:${port}/download/qel`, signature } },
    };
  };
  /** A copy of the test program at `path`, to be installed over. */
  const installable = (path) => {
    copyFileSync(testBinary, path);
    chmodSync(path, 0o755);
    return path;
  };
  const env = { SSL_CERT_FILE: cert, QEL_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/qel/latest.json`, QEL_TEST_UPDATE_PUBKEY: pubkey };
  const close = () => {
    server.closeAllConnections?.();
    server.close();
  };
  return { serve, port, pubkey, cert, env, sign, offer, installable, close };
}
