// Benchmark: opening a 64 MiB "v2" stream made by the service, against the
// floor of decrypting the same chunks in a plain loop, in Node and in
// headless Chromium. Not a test: prints figures and the ratios.
//
// Usage (after the C++ build): CE_SERVICE_BINARY=../../build/crypto-engine npm run bench
import { createDecipheriv, createECDH, createSecretKey, hkdfSync, randomBytes } from "node:crypto";

import {
  CryptoEngineClient,
  NodeSessionKey,
  SessionKey,
  createNodeFingerprinter,
  openStream,
} from "../dist/node/index.js";
import { BrowserUnavailable, openPage } from "../test/browser.js";
import { startService } from "../test/service.js";

const SIZE = 64 * 1024 * 1024;
const PIECE = 256 * 1024; // as the bytes arrive, not aligned to records
const RUNS = 9;

function* pieces(data, size) {
  for (let i = 0; i < data.length; i += size) yield data.subarray(i, i + size);
}

// The records of a stream: nonce, associated data, ciphertext, tag.
function records(raw) {
  const nonce = raw.subarray(5, 17);
  const out = [];
  let pos = 25;
  while (pos < raw.length) {
    const length = raw.readUInt32BE(pos);
    pos += 4;
    out.push({ sealed: raw.subarray(pos, pos + length) });
    pos += length;
  }
  out.forEach((r, i) => {
    r.nonce = Buffer.from(nonce);
    r.nonce.writeUInt32BE((r.nonce.readUInt32BE(8) ^ i) >>> 0, 8); // streams here have < 2^32 chunks
    r.aad = Buffer.alloc(9);
    r.aad.writeBigUInt64BE(BigInt(i));
    r.aad[8] = i === out.length - 1 ? 1 : 0;
  });
  return out;
}

// The times of each of `fns`, run in turns after one warm-up turn so that a
// machine's passing load falls on all of them alike: { median, min } in ms.
async function measure(fns) {
  const times = Object.fromEntries(Object.keys(fns).map((name) => [name, []]));
  for (let run = 0; run <= RUNS; run++) {
    for (const [name, fn] of Object.entries(fns)) {
      const start = performance.now();
      await fn();
      if (run > 0) times[name].push(performance.now() - start);
    }
  }
  return summarize(times);
}

function summarize(times) {
  return Object.fromEntries(Object.entries(times).map(([name, t]) => {
    t.sort((a, b) => a - b);
    return [name, { median: t[t.length >> 1], min: t[0] }];
  }));
}

// One line: median and fastest run, and their ratios to `floor`.
function line(label, t, floor, floorName = "floor") {
  const ratio = floor
    ? `  = ${(t.median / floor.median).toFixed(2)}x ${floorName} (fastest: ${(t.min / floor.min).toFixed(2)}x)`
    : "";
  return `  ${label.padEnd(36)} ${t.median.toFixed(1).padStart(6)} ms (fastest ${t.min.toFixed(1)}), ${mbps(t.median)}${ratio}`;
}

// A 64 MiB stream sealed by the service to a session whose raw key is
// derived here with node:crypto alone.
async function serviceStream() {
  const service = await startService();
  const client = new CryptoEngineClient({ address: service.address, deadlineMs: 120_000 });
  try {
    const ecdh = createECDH("prime256v1");
    ecdh.generateKeys();
    const { response } = await client.unary("CreateSession",
      { userId: "bench", clientPublicKey: ecdh.getPublicKey() });
    const session = response.session;
    const shared = ecdh.computeSecret(session.publicKeyEncrypted);
    const key = Buffer.from(hkdfSync("sha256", shared, Buffer.alloc(0), Buffer.alloc(0), 32));

    const plaintext = randomBytes(SIZE);
    const stored = [];
    const store = [{ header: { totalSize: SIZE } },
      ...[...pieces(plaintext, 2 * 1024 * 1024)].map((data) => ({ data })), { footer: {} }];
    for await (const r of client.stream("EncryptFileStreamToPersistent", store)) if (r.data) stored.push(r.data);
    const raw = [];
    const toSession = [{ header: { session, totalSize: SIZE, encryptionFormat: "v2" } },
      ...[...pieces(Buffer.concat(stored), 2 * 1024 * 1024)].map((data) => ({ data })), { footer: {} }];
    for await (const r of client.stream("ReEncryptFileStreamToSession", toSession)) if (r.data) raw.push(r.data);
    return { key, raw: Buffer.concat(raw), plaintext };
  } finally {
    client.close();
    await service.stop();
  }
}

function mbps(ms) {
  return `${(SIZE / 1024 / 1024 / (ms / 1000)).toFixed(0)} MiB/s`;
}

async function benchNode(key, raw, plaintext) {
  const recs = records(raw);
  const webKey = await crypto.subtle.importKey("raw", key, "AES-GCM", false, ["decrypt"]);
  // As the node entry's createSession makes it, and as `core` alone would.
  const sessionKey = new NodeSessionKey(webKey, createSecretKey(key));
  const webSessionKey = new SessionKey(webKey);

  const open = async (k, fingerprint) => {
    let n = 0;
    const f = fingerprint ? createNodeFingerprinter() : null;
    for await (const part of openStream(k, pieces(raw, PIECE))) {
      n += part.length;
      f?.update(part);
    }
    if (n !== SIZE) throw new Error("opened the wrong size");
  };
  // Byte-exact once, outside the timings.
  const check = [];
  for await (const part of openStream(sessionKey, pieces(raw, PIECE))) check.push(part);
  if (!Buffer.concat(check).equals(plaintext)) throw new Error("opened bytes differ");

  const secret = createSecretKey(key); // a raw key costs a conversion per call
  const t = await measure({
    floor: () => {
      let n = 0;
      for (const r of recs) {
        const d = createDecipheriv("aes-256-gcm", secret, r.nonce);
        d.setAAD(r.aad);
        d.setAuthTag(r.sealed.subarray(r.sealed.length - 16));
        n += d.update(r.sealed.subarray(0, r.sealed.length - 16)).length;
        d.final();
      }
      if (n !== SIZE) throw new Error("floor opened the wrong size");
    },
    opened: () => open(sessionKey, false),
    withFingerprint: () => open(sessionKey, true),
    webLoop: async () => {
      for (const r of recs) {
        await crypto.subtle.decrypt({ name: "AES-GCM", iv: r.nonce, additionalData: r.aad }, webKey, r.sealed);
      }
    },
    webOpened: () => open(webSessionKey, false),
  });
  console.log(`node ${process.version}, 64 MiB, ${recs.length} chunks, pieces of ${PIECE / 1024} KiB, median of ${RUNS}`);
  console.log(line("floor: node:crypto AES-GCM loop", t.floor));
  console.log(line("openStream (node entry's key)", t.opened, t.floor));
  console.log(line("openStream + node fingerprint", t.withFingerprint));
  console.log(line("WebCrypto decrypt loop (awaited)", t.webLoop));
  console.log(line("openStream (core's WebCrypto key)", t.webOpened, t.webLoop, "the WebCrypto loop"));
}

async function benchChromium(key, raw) {
  let browser;
  try {
    browser = await openPage();
  } catch (error) {
    if (!(error instanceof BrowserUnavailable)) throw error;
    console.log(`chromium: not measured: ${error.message}`);
    return;
  }
  try {
    browser.serve("/stream", raw);
    const result = await browser.page.evaluate(async ({ url, key, size, piece, runs }) => {
      const core = window.core;
      const raw = new Uint8Array(await (await fetch(url)).arrayBuffer());
      const rawKey = Uint8Array.from(atob(key), (c) => c.charCodeAt(0));
      const cryptoKey = await crypto.subtle.importKey("raw", rawKey, "AES-GCM", false, ["decrypt"]);
      const sessionKey = new core.SessionKey(cryptoKey);
      const view = new DataView(raw.buffer);
      const recs = [];
      for (let pos = 25; pos < raw.length;) {
        const length = view.getUint32(pos);
        recs.push(raw.subarray(pos + 4, pos + 4 + length));
        pos += 4 + length;
      }
      const params = recs.map((_, i) => {
        const iv = raw.slice(5, 17);
        const v = new DataView(iv.buffer);
        v.setUint32(8, v.getUint32(8) ^ i);
        const aad = new Uint8Array(9);
        new DataView(aad.buffer).setUint32(4, i);
        aad[8] = i === recs.length - 1 ? 1 : 0;
        return { name: "AES-GCM", iv, additionalData: aad };
      });
      async function* source() {
        for (let i = 0; i < raw.length; i += piece) yield raw.subarray(i, i + piece);
      }
      const fns = {
        floor: async () => {
          for (let i = 0; i < recs.length; i++) await crypto.subtle.decrypt(params[i], cryptoKey, recs[i]);
        },
        opened: async () => {
          let n = 0;
          for await (const part of core.openStream(sessionKey, source())) n += part.length;
          if (n !== size) throw new Error("opened the wrong size");
        },
      };
      const times = { floor: [], opened: [] };
      for (let run = 0; run <= runs; run++) {
        for (const name of ["floor", "opened"]) {
          const start = performance.now();
          await fns[name]();
          if (run > 0) times[name].push(performance.now() - start);
        }
      }
      return { times, chunks: recs.length, userAgent: navigator.userAgent };
    }, { url: browser.url("/stream"), key: key.toString("base64"), size: SIZE, piece: PIECE, runs: RUNS });
    const t = summarize(result.times);
    console.log(`chromium (${result.userAgent.match(/(Headless)?Chrome\/[\d.]+/)?.[0]}), 64 MiB, ${result.chunks} chunks, median of ${RUNS}`);
    console.log(line("floor: WebCrypto decrypt loop", t.floor));
    console.log(line("openStream", t.opened, t.floor));
  } finally {
    await browser.close();
  }
}

const { key, raw, plaintext } = await serviceStream();
await benchNode(key, raw, plaintext);
await benchChromium(key, raw);
