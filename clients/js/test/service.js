// Starts the built service (CE_SERVICE_BINARY) on a free loopback port with a
// fresh storage secret, as an operator would, for the end-to-end tests; and
// makes the certificates for its TLS with the openssl command.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CONFIG = `\
Logging:
  level: warn
  encoding: json
Listen:
  grpc:
    Host: 127.0.0.1
    Port: {port}
    MaxReceiveMessageSize: 4MB
    MaxRequestProcessingTime: 30s
{tls}  monitoring:
    Host: 127.0.0.1
    Port: 0
Application:
  Scrambler:
    SecretKey: "{secret}"
  StubErrorText: "[unable to decrypt]"
`;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = createConnection(port, "127.0.0.1");
    socket.on("connect", () => resolve(socket.end() && true));
    socket.on("error", () => resolve(false));
  });
}

// A CA, a certificate for 127.0.0.1 and one for a client, each with its key,
// as PEM files in `dir`: { ca, serverCert, serverKey, clientCert, clientKey }.
export function makeCertificates(dir) {
  const path = (name) => join(dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", path("ca.key"), "-out", path("ca.crt"),
    "-days", "1", "-subj", "/CN=test CA");
  for (const [name, ext] of [["server", "subjectAltName=IP:127.0.0.1"], ["client", "extendedKeyUsage=clientAuth"]]) {
    writeFileSync(path(`${name}.ext`), ext + "\n");
    openssl("req", ...ec, "-keyout", path(`${name}.key`), "-out", path(`${name}.csr`), "-subj", `/CN=${name}`);
    openssl("x509", "-req", "-in", path(`${name}.csr`), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
      "-CAcreateserial", "-days", "1", "-extfile", path(`${name}.ext`), "-out", path(`${name}.crt`));
  }
  return Object.fromEntries(Object.entries({
    ca: "ca.crt", serverCert: "server.crt", serverKey: "server.key",
    clientCert: "client.crt", clientKey: "client.key",
  }).map(([k, f]) => [k, readFileSync(path(f))]));
}

// Resolves to { address, stop() } once the service listens. With `tls` (from
// makeCertificates) the port takes TLS only and requires a client
// certificate from that CA.
export async function startService({ tls } = {}) {
  const binary = process.env.CE_SERVICE_BINARY;
  if (!binary) throw new Error("CE_SERVICE_BINARY names no service binary");
  const dir = mkdtempSync(join(tmpdir(), "ce-js-"));
  const port = await freePort();
  const config = join(dir, "config.yaml");
  let tlsLines = "";
  if (tls) {
    writeFileSync(join(dir, "server.crt"), tls.serverCert);
    writeFileSync(join(dir, "server.key"), tls.serverKey);
    tlsLines = `    tls:\n      isEnabled: true\n      cert: ${join(dir, "server.crt")}\n` +
      `      privateKey: ${join(dir, "server.key")}\n` +
      `      clientCACert: ${JSON.stringify(String(tls.ca))}\n      requireClientCert: true\n`;
  }
  writeFileSync(config, CONFIG.replace("{port}", port).replace("{tls}", tlsLines)
    .replace("{secret}", randomBytes(32).toString("base64url") + "="));
  const service = spawn(binary, ["-config", config], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  service.stderr.on("data", (d) => (log += d));
  const exited = new Promise((resolve) => service.on("exit", resolve));
  const deadline = Date.now() + 20_000;
  while (!(await accepts(port))) {
    if (service.exitCode !== null || Date.now() > deadline) {
      service.kill();
      throw new Error(`the service did not listen:\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    address: `127.0.0.1:${port}`,
    async stop() {
      service.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
