// `core` without the service: fingerprints, and sealed values and payload
// paths sealed here under a known key the way the service seals them.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { test } from "node:test";

import {
  MalformedValueError,
  SessionKey,
  WrongKeyError,
  createFingerprinter,
  fingerprint,
  openPaths,
  openText,
  openValue,
} from "../dist/core/index.js";
import { aesGcmKey } from "../dist/core/primitives.js";
import "./helpers.js";

async function keyPair() {
  const raw = crypto.getRandomValues(new Uint8Array(32));
  const sealer = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt"]);
  const seal = async (text) => {
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const body = await crypto.subtle.encrypt(
      { name: "AES-GCM", iv: nonce }, sealer, new TextEncoder().encode(text));
    return Buffer.concat([nonce, Buffer.from(body)]);
  };
  return { key: new SessionKey(await aesGcmKey(raw)), seal };
}

test("fingerprint: SHA-256 hex then CRC-32 in decimal, the same in pieces", () => {
  const cases = [
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" + "0"],
    ["123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225" + "3421780262"],
  ];
  for (const [text, expected] of cases) {
    assert.equal(fingerprint(new TextEncoder().encode(text)), expected);
  }
  const data = randomBytes(100000);
  const pieces = createFingerprinter();
  for (let i = 0; i < data.length; i += 7777) pieces.update(data.subarray(i, i + 7777));
  assert.equal(pieces.digest(), fingerprint(data));
});

test("sealed values: open under their key; wrong key and malformed forms refused", async () => {
  const { key, seal } = await keyPair();
  const other = await keyPair();
  const sealed = await seal("Hello, ünïcode");
  assert.equal(await openText(key, sealed.toString("base64")), "Hello, ünïcode");
  assert.equal(Buffer.from(await openValue(key, await seal(""))).toString(), "");

  const altered = Buffer.from(sealed);
  altered[20] ^= 1;
  const cases = [
    ["another key", () => openValue(other.key, sealed), WrongKeyError],
    ["altered byte", () => openValue(key, altered), WrongKeyError],
    ["shorter than nonce and tag", () => openValue(key, sealed.subarray(0, 27)), MalformedValueError],
    ["not base64", () => openText(key, "not base64!"), MalformedValueError],
    ["base64 without padding", () => openText(key, sealed.toString("base64").replace(/=+$/, "")), MalformedValueError],
    ["stub text", () => openText(key, "[unable to decrypt]"), MalformedValueError],
  ];
  for (const [name, open, kind] of cases) {
    await assert.rejects(open, kind, name);
  }
});

test("payload paths: select as the service does, leave the rest alone", async () => {
  const { key, seal } = await keyPair();
  const s = async (text) => (await seal(text)).toString("base64");
  const payload = {
    text: await s("hi"),
    empty: "",
    count: 3,
    user: { name: await s("Ann"), "0": await s("zero"), "7": await s("seven") },
    files: [{ name: await s("a.txt"), y: "plain" }, { name: await s("b.txt") }],
    deep: { a: { b: "plain" } },
  };
  const paths = ["text", "empty", "count", "user.name", "user.0", "user.#", "files.#.name", "$.deep", "deep"];
  const opened = await openPaths(key, JSON.stringify(payload), paths);
  assert.deepEqual(opened, {
    text: "hi",
    empty: "",
    count: 3,
    // "0" has an exact segment; "7" only "#", which member names of digits match.
    user: { name: "Ann", "0": "zero", "7": "seven" },
    files: [{ name: "a.txt", y: "plain" }, { name: "b.txt" }],
    deep: { a: { b: "plain" } },
  });

  // Where an exact segment matches, "#" is not tried: files.0.y is not
  // selected by files.#.y beside files.0.name.
  const exact = await openPaths(key, JSON.stringify({ files: [{ x: await s("x"), y: "plain" }] }),
    ["files.0.x", "files.#.y"]);
  assert.deepEqual(exact, { files: [{ x: "x", y: "plain" }] });

  await assert.rejects(openPaths(key, "{not json", ["text"]), MalformedValueError);
  await assert.rejects(openPaths(key, JSON.stringify({ text: "[unable to decrypt]" }), ["text"]),
    MalformedValueError);
  await assert.rejects(openPaths(key, JSON.stringify({ text: await (await keyPair()).seal("x").then((b) => b.toString("base64")) }), ["text"]),
    WrongKeyError);
});
