// The client's calls that involve its session, each combining one call of
// the contract with `core`: making a session, and taking stored text, files
// and file streams to it and opening them.

import {
  CryptoEngineError,
  type Session,
  SessionKey,
  createSessionFields,
  generateKeyPair,
  openPaths,
  openStream,
  openValue,
} from "../core/index.js";
import type { CallOptions, CryptoEngineClient } from "./client.js";
import { deriveNodeSessionKey } from "./session_key.js";

export interface OpenSession {
  session: Session; // sent back with every call for this session
  key: SessionKey; // stays on the client
}

// The stored payload or file had values that did not open on the service,
// which answered them with its stub text ("x-stub-substitutions" above 0).
export class StubSubstitutionError extends CryptoEngineError {}

// A new session: a fresh key pair, CreateSession, and the session key
// derived and checked against the returned signature.
export async function createSession(
  client: CryptoEngineClient,
  userId: string,
  options?: CallOptions,
): Promise<OpenSession> {
  const keys = await generateKeyPair();
  const { response } = await client.unary<{ session: Session }>(
    "CreateSession",
    createSessionFields(userId, keys),
    options,
  );
  return {
    session: response.session,
    key: await deriveNodeSessionKey(response.session, keys.privateKey),
  };
}

// A stored payload in path form (as EncryptTextToPersistent returned it),
// re-sealed to the session by the service and opened here: the parsed
// document with the values at `paths` in the clear.
export async function openStoredText(
  client: CryptoEngineClient,
  { session, key }: OpenSession,
  stored: Uint8Array | string,
  paths: readonly string[],
  options?: CallOptions,
): Promise<unknown> {
  const { response, trailers } = await client.unary<{ data: Buffer }>(
    "ReEncryptTextToSession",
    { session, data: Buffer.from(stored), sensitiveDataJsonPaths: paths },
    options,
  );
  const replaced = String(trailers.get("x-stub-substitutions")[0] ?? "0");
  if (replaced !== "0") {
    throw new StubSubstitutionError(
      `${replaced} stored values did not open on the service`,
    );
  }
  return openPaths(key, response.data, paths);
}

// A stored file sealed whole ("v1"), re-sealed to the session and opened.
export async function openStoredFile(
  client: CryptoEngineClient,
  { session, key }: OpenSession,
  stored: Uint8Array,
  options?: CallOptions,
): Promise<Uint8Array> {
  const { response } = await client.unary<{ data: Buffer }>(
    "ReEncryptFileToSession",
    { session, data: stored },
    options,
  );
  return openValue(key, response.data);
}

export interface FileStreamOptions extends CallOptions {
  totalSize: number; // of the plaintext
  chunkSize?: number; // of the session stream; 0 or absent: 65536
  format?: "v1" | "v2"; // of the stored file; "v1" when absent
}

// A stored file, sent in pieces, re-sealed by the service to the session as
// a "v2" stream and opened here as it arrives: yields the plaintext, each
// chunk once it has authenticated.
export async function* openStoredFileStream(
  client: CryptoEngineClient,
  { session, key }: OpenSession,
  stored: AsyncIterable<Uint8Array> | Iterable<Uint8Array>,
  options: FileStreamOptions,
): AsyncGenerator<Uint8Array> {
  async function* requests() {
    yield {
      header: {
        session,
        totalSize: options.totalSize,
        chunkSize: options.chunkSize ?? 0,
        encryptionFormat: options.format ?? "v1",
      },
    };
    for await (const data of stored) yield { data };
    yield { footer: {} };
  }
  async function* sealed() {
    const replies = client.stream<{ data?: Buffer }>(
      "ReEncryptFileStreamToSession",
      requests(),
      options,
    );
    for await (const reply of replies) if (reply.data) yield reply.data;
  }
  yield* openStream(key, sealed());
}
