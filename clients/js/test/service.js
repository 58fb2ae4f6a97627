// Starts the built service (CE_SERVICE_BINARY) on a free loopback port with a
// fresh storage secret, as an operator would, for the end-to-end tests.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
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
  monitoring:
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

// Resolves to { address, stop() } once the service listens.
export async function startService() {
  const binary = process.env.CE_SERVICE_BINARY;
  if (!binary) throw new Error("CE_SERVICE_BINARY names no service binary");
  const dir = mkdtempSync(join(tmpdir(), "ce-js-"));
  const port = await freePort();
  const config = join(dir, "config.yaml");
  writeFileSync(config, CONFIG.replace("{port}", port)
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
