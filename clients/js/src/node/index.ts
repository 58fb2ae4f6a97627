// The `node` entry: `core`, a gRPC client of the service, and the calls that
// join the two.

import { webcrypto } from "node:crypto";

// Node 18 has WebCrypto only under node:crypto; `core` looks for it on
// globalThis, as Node 19 and later and browsers provide it.
if (!globalThis.crypto) {
  (globalThis as { crypto?: unknown }).crypto = webcrypto;
}

export * from "../core/index.js";
export {
  type CallOptions,
  type ClientOptions,
  CryptoEngineClient,
  type TlsOptions,
  type UnaryResult,
} from "./client.js";
export { createNodeFingerprinter } from "./fingerprint.js";
export { NodeSessionKey, deriveNodeSessionKey } from "./session_key.js";
export {
  type FileStreamOptions,
  type OpenSession,
  StubSubstitutionError,
  createSession,
  openStoredFile,
  openStoredFileStream,
  openStoredText,
} from "./session.js";
