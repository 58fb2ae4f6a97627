// End to end against the built service: a session it made, stored text at
// paths and whole, whole files and a 20 MiB "v2" stream opened byte-exact,
// and forged sessions and altered streams refused with their error types.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import * as grpc from "@grpc/grpc-js";

import {
  AlteredStreamError,
  CryptoEngineClient,
  ForgedSessionError,
  StubSubstitutionError,
  TruncatedStreamError,
  WrongKeyError,
  createNodeFingerprinter,
  createSession,
  deriveSessionKey,
  fingerprint,
  generateKeyPair,
  openReadableStream,
  openStoredFile,
  openStoredFileStream,
  openStoredText,
  openStream,
  openValue,
} from "../dist/node/index.js";
import { makeCertificates, startService } from "./service.js";

const MiB = 1024 * 1024;

// `data` in pieces of `size` bytes (the last one shorter).
function* pieces(data, size) {
  for (let i = 0; i < data.length; i += size) yield data.subarray(i, i + size);
}

async function collect(iterable) {
  const parts = [];
  for await (const part of iterable) parts.push(part);
  return Buffer.concat(parts);
}

describe("against the service", () => {
  let service, client, session;
  before(async () => {
    service = await startService();
    client = new CryptoEngineClient({ address: service.address, deadlineMs: 60_000 });
    session = await createSession(client, "user-ü-1");
  });
  after(async () => {
    client?.close();
    await service?.stop();
  });

  // A file stored as a "v2" stream, with the fingerprint the service gave.
  async function storeStream(plaintext, chunkSize = 0) {
    async function* requests() {
      yield { header: { totalSize: plaintext.length, chunkSize } };
      for (const data of pieces(plaintext, 256 * 1024)) yield { data };
      yield { footer: {} };
    }
    const parts = [];
    let footer;
    for await (const reply of client.stream("EncryptFileStreamToPersistent", requests())) {
      if (reply.data) parts.push(reply.data);
      if (reply.footer) footer = reply.footer;
    }
    return { stored: Buffer.concat(parts), fingerprint: footer.fingerprint };
  }

  // The raw session stream the service makes of a stored file.
  async function sessionStream(stored, totalSize, chunkSize = 0) {
    async function* requests() {
      yield { header: { session: session.session, totalSize, chunkSize, encryptionFormat: "v2" } };
      yield { data: stored };
      yield { footer: {} };
    }
    const parts = [];
    for await (const reply of client.stream("ReEncryptFileStreamToSession", requests())) {
      if (reply.data) parts.push(reply.data);
    }
    return Buffer.concat(parts);
  }

  test("stored text opens at its paths, and whole, byte-exact", async () => {
    const message = { text: "Hello, wörld ✓", author: { name: "Ann" }, files: [{ name: "a.txt" }, { name: "b.txt" }], n: 1 };
    const paths = ["text", "author.name", "files.#.name"];
    const { response: stored } = await client.unary("EncryptTextToPersistent",
      { data: Buffer.from(JSON.stringify(message)), sensitiveDataJsonPaths: paths });
    assert.notEqual(JSON.parse(stored.data).text, message.text);
    assert.deepEqual(await openStoredText(client, session, stored.data, paths), message);

    const bytes = Buffer.from(JSON.stringify(message, null, 2));
    const { response: whole } = await client.unary("EncryptTextToPersistent", { data: bytes });
    const { response: reply } = await client.unary("ReEncryptTextToSession", {
      session: session.session, data: whole.data, decryptEntireInput: true, encryptEntireOutput: true,
    });
    assert.deepEqual(Buffer.from(await openValue(session.key, reply.data)), bytes);
  });

  test("a stored value that does not open on the service is reported, not passed on", async () => {
    const { response: stored } = await client.unary("EncryptTextToPersistent",
      { data: Buffer.from(JSON.stringify({ text: "secret" })), sensitiveDataJsonPaths: ["text"] });
    const doc = JSON.parse(stored.data);
    doc.text = Buffer.from(doc.text, "base64").reverse().toString("base64");
    await assert.rejects(openStoredText(client, session, JSON.stringify(doc), ["text"]),
      StubSubstitutionError);
  });

  test("whole files open byte-exact, with the service's fingerprint", async () => {
    for (const size of [0, 1, 100_000]) {
      const file = randomBytes(size);
      const { response: stored } = await client.unary("EncryptFileToPersistent", { data: file });
      assert.equal(fingerprint(file), stored.fingerprint, `size ${size}`);
      assert.deepEqual(Buffer.from(await openStoredFile(client, session, stored.data)), file);
    }
  });

  test("a 20 MiB v2 stream opens byte-exact as it arrives, with the service's fingerprint", async () => {
    const file = randomBytes(20 * MiB);
    const { stored, fingerprint: expected } = await storeStream(file);
    const fingerprinter = createNodeFingerprinter();
    const parts = [];
    const opened = openStoredFileStream(client, session, pieces(stored, 1 * MiB),
      { totalSize: file.length, format: "v2" });
    for await (const part of opened) {
      fingerprinter.update(part);
      parts.push(part);
    }
    assert.ok(Buffer.concat(parts).equals(file));
    assert.equal(fingerprinter.digest(), expected);
  });

  test("streams open whatever the pieces they arrive in, empty ones included", async () => {
    const cases = [
      { size: 0, chunkSize: 0, piece: 1 },
      { size: 1024 * 5 + 7, chunkSize: 1024, piece: 1 },
      { size: 300_000, chunkSize: 4096, piece: 4099 },
      { size: 300_000, chunkSize: 0, piece: 300_000 * 2 },
    ];
    for (const { size, chunkSize, piece } of cases) {
      const file = randomBytes(size);
      const { stored } = await storeStream(file, chunkSize);
      const raw = await sessionStream(stored, size, chunkSize);
      const name = `size ${size}, chunk ${chunkSize}, pieces of ${piece}`;
      for (const concurrency of [1, 4]) {
        const opened = await collect(openStream(session.key, pieces(raw, piece), { concurrency }));
        assert.ok(opened.equals(file), name);
      }
      const readable = new Blob([raw]).stream();
      assert.ok((await collect(openReadableStream(session.key, readable))).equals(file), name);
    }
  });

  test("altered, truncated and foreign streams are refused with their error type", async () => {
    const chunk = 1024;
    const file = randomBytes(chunk * 4 + 100); // five chunks
    const { stored } = await storeStream(file, chunk);
    const raw = await sessionStream(stored, file.length, chunk);
    const record = 4 + chunk + 16;
    const header = 25;
    const flip = (offset) => { const b = Buffer.from(raw); b[offset] ^= 0x01; return b; };
    const withTotal = (total) => { const b = Buffer.from(raw); b.writeBigInt64BE(BigInt(total), 17); return b; };
    const other = await createSession(client, "user-2");

    const cases = [
      ["a byte of chunk 0", session.key, flip(header + 4 + 10), WrongKeyError],
      ["the file nonce", session.key, flip(5), WrongKeyError],
      ["another session's key", other.key, raw, WrongKeyError],
      ["a byte of chunk 2", session.key, flip(header + 2 * record + 4 + 10), AlteredStreamError],
      ["a tag byte of the last chunk", session.key, flip(raw.length - 1), AlteredStreamError],
      ["the version", session.key, flip(0), AlteredStreamError],
      ["a chunk size out of range", session.key, (() => { const b = Buffer.from(raw); b.writeUInt32BE(512, 1); return b; })(), AlteredStreamError],
      ["a record length past the chunk size", session.key, (() => { const b = Buffer.from(raw); b.writeUInt32BE(chunk + 17, header); return b; })(), AlteredStreamError],
      ["a total size one chunk longer", session.key, withTotal(file.length + chunk), AlteredStreamError],
      ["a total size a byte shorter", session.key, withTotal(file.length - 1), AlteredStreamError],
      ["bytes after the last record", session.key, Buffer.concat([raw, Buffer.from([0])]), AlteredStreamError],
      ["cut inside the header", session.key, raw.subarray(0, 10), TruncatedStreamError],
      ["cut after the header", session.key, raw.subarray(0, header), TruncatedStreamError],
      ["cut between records", session.key, raw.subarray(0, header + 2 * record), TruncatedStreamError],
      ["cut inside a record", session.key, raw.subarray(0, header + 2 * record + 100), TruncatedStreamError],
      ["cut before the last record", session.key, raw.subarray(0, header + 4 * record), TruncatedStreamError],
    ];
    for (const [name, key, bytes, kind] of cases) {
      const handed = [];
      await assert.rejects(async () => {
        for await (const part of openStream(key, pieces(bytes, 777))) handed.push(part);
      }, kind, name);
      // Nothing past the damage was handed on.
      assert.ok(file.subarray(0, Buffer.concat(handed).length).equals(Buffer.concat(handed)), name);
    }
  });

  test("a call's deadline is kept: one already past fails DEADLINE_EXCEEDED", async () => {
    await assert.rejects(createSession(client, "late", { deadlineMs: 0 }),
      { code: grpc.status.DEADLINE_EXCEEDED });
  });

  test("forged sessions are refused before any key is derived", async () => {
    const keys = await generateKeyPair();
    const { response } = await client.unary("CreateSession",
      { userId: "user-3", clientPublicKey: keys.publicKey });
    const real = response.session;
    assert.ok(await deriveSessionKey(real, keys.privateKey));

    const stranger = await generateKeyPair();
    const flipped = Buffer.from(real.signature);
    flipped[0] ^= 1;
    const offCurve = Buffer.from(real.publicKeyEncrypted);
    offCurve[64] ^= 1;
    const cases = [
      ["another signature", { ...real, signature: flipped }, keys.privateKey],
      ["another user", { ...real, userId: "user-4" }, keys.privateKey],
      ["another session ID", { ...real, id: real.id.replace(/^./, (c) => (c === "a" ? "b" : "a")) }, keys.privateKey],
      ["another service key", { ...real, publicKeyEncrypted: stranger.publicKey }, keys.privateKey],
      ["a point off the curve", { ...real, publicKeyEncrypted: offCurve }, keys.privateKey],
      ["a compressed point", { ...real, publicKeyEncrypted: real.publicKeyEncrypted.subarray(0, 33) }, keys.privateKey],
      ["another client's key", real, stranger.privateKey],
    ];
    for (const [name, forged, privateKey] of cases) {
      await assert.rejects(deriveSessionKey(forged, privateKey), ForgedSessionError, name);
    }
  });
});

test("mutual TLS: a client with a certificate the service trusts makes a session, others fail", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "ce-js-tls-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const pki = makeCertificates(dir);
  const service = await startService({ tls: pki });
  t.after(() => service.stop());

  const trusted = new CryptoEngineClient({ address: service.address,
    tls: { rootCerts: pki.ca, privateKey: pki.clientKey, certChain: pki.clientCert } });
  const anonymous = new CryptoEngineClient({ address: service.address, deadlineMs: 3000,
    tls: { rootCerts: pki.ca } });
  const plaintext = new CryptoEngineClient({ address: service.address, deadlineMs: 3000 });
  t.after(() => [trusted, anonymous, plaintext].forEach((c) => c.close()));

  const { session, key } = await createSession(trusted, "tls-user", { requestId: "tls-test-1" });
  assert.equal(session.userId, "tls-user");
  assert.ok(key);
  for (const [name, client] of [["no client certificate", anonymous], ["no TLS", plaintext]]) {
    await assert.rejects(createSession(client, "tls-user"), { code: grpc.status.UNAVAILABLE }, name);
  }
});
