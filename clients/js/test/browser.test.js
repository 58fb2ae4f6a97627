// The `core` bundle in Debian's headless Chromium: the page makes the key
// pair, the service a session for it, and the page checks the session,
// opens a session-sealed payload and a "v2" stream it fetches, and reports
// what it opened. Skipped, saying why, where Chromium cannot start.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import { CryptoEngineClient, fingerprint } from "../dist/node/index.js";
import { BrowserUnavailable, openPage } from "./browser.js";
import { startService } from "./service.js";

const b64 = (bytes) => Buffer.from(bytes).toString("base64");

test("core in Chromium: session, sealed payload and v2 stream from the service", async (t) => {
  const service = await startService();
  const client = new CryptoEngineClient({ address: service.address, deadlineMs: 60_000 });
  t.after(async () => {
    client.close();
    await service.stop();
  });

  // A stored payload and a stored 3 MiB "v2" file.
  const message = { text: "Grüße aus dem Browser ✓", author: { name: "Ann" } };
  const paths = ["text", "author.name"];
  const { response: stored } = await client.unary("EncryptTextToPersistent",
    { data: Buffer.from(JSON.stringify(message)), sensitiveDataJsonPaths: paths });
  const file = randomBytes(3 * 1024 * 1024 + 5);
  const storedFile = [];
  for await (const reply of client.stream("EncryptFileStreamToPersistent",
    [{ header: { totalSize: file.length } }, { data: file.subarray(0, 3e6) }, { data: file.subarray(3e6) }, { footer: {} }])) {
    if (reply.data) storedFile.push(reply.data);
  }

  let browser;
  try {
    browser = await openPage();
  } catch (error) {
    if (error instanceof BrowserUnavailable) return t.skip(`browser test skipped: ${error.message}`);
    throw error;
  }
  t.after(() => browser.close());
  const { page } = browser;

  const publicKey = await page.evaluate(async () => {
    window.keys = await window.core.generateKeyPair();
    return Array.from(window.keys.publicKey);
  });
  const { response } = await client.unary("CreateSession",
    { userId: "browser-user", clientPublicKey: Buffer.from(publicKey) });
  const session = response.session;
  const { response: payload } = await client.unary("ReEncryptTextToSession",
    { session, data: stored.data, sensitiveDataJsonPaths: paths });
  const stream = [];
  for await (const reply of client.stream("ReEncryptFileStreamToSession", [
    { header: { session, totalSize: file.length, encryptionFormat: "v2" } },
    { data: Buffer.concat(storedFile) }, { footer: {} }])) {
    if (reply.data) stream.push(reply.data);
  }
  const raw = Buffer.concat(stream);

  // The stream reaches the page over HTTP, opened as the response arrives.
  browser.serve("/stream", raw);

  const result = await page.evaluate(async ({ session, payload, paths, url, forged }) => {
    const core = window.core;
    const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const record = { ...session, publicKeyEncrypted: bytes(session.publicKeyEncrypted),
      sharedKeyEncrypted: bytes(session.sharedKeyEncrypted), signature: bytes(session.signature) };
    const key = await core.deriveSessionKey(record, window.keys.privateKey);
    const opened = await core.openPaths(key, new TextDecoder().decode(bytes(payload)), paths);

    const fingerprinter = core.createFingerprinter();
    let length = 0;
    const reader = core.openReadableStream(key, (await fetch(url)).body).getReader();
    for (let r = await reader.read(); !r.done; r = await reader.read()) {
      fingerprinter.update(r.value);
      length += r.value.length;
    }
    let forgedError = "";
    try {
      await core.deriveSessionKey({ ...record, signature: bytes(forged) }, window.keys.privateKey);
    } catch (error) {
      forgedError = error.name;
    }
    return { opened, length, fingerprint: fingerprinter.digest(), forgedError,
      userAgent: navigator.userAgent };
  }, {
    session: { id: session.id, userId: session.userId, publicKeyEncrypted: b64(session.publicKeyEncrypted),
      sharedKeyEncrypted: b64(session.sharedKeyEncrypted), signature: b64(session.signature) },
    payload: b64(payload.data),
    paths,
    url: browser.url("/stream"),
    forged: b64(Buffer.alloc(32)),
  });

  t.diagnostic(`opened in ${result.userAgent}`);
  assert.deepEqual(result.opened, message);
  assert.equal(result.length, file.length);
  assert.equal(result.fingerprint, fingerprint(file));
  assert.equal(result.forgedError, "ForgedSessionError");
});
