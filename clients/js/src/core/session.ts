// The session handshake, client side. The client sends its P-256 public key
// to CreateSession; the service answers a session record holding its own
// ephemeral public key and a signature, SHA-256(id || user_id || shared
// secret). The client computes the same ECDH shared secret, checks the
// signature, and derives the session key: HKDF-SHA-256 of the 32-byte secret,
// no salt, empty info, 32 bytes, used as an AES-256-GCM key.

import { concat, equalBytes, utf8 } from "./bytes.js";
import { ForgedSessionError } from "./errors.js";
import {
  aesGcmKey,
  ecdhP256,
  generateP256,
  hkdfSha256,
  openAesGcm,
  sha256,
} from "./primitives.js";

export interface ClientKeyPair {
  privateKey: CryptoKey; // not extractable
  publicKey: Uint8Array; // 65-byte uncompressed point
}

// The session record as CreateSession returns it (field names as
// @grpc/proto-loader gives them by default).
export interface Session {
  id: string;
  userId: string;
  publicKeyEncrypted: Uint8Array; // the service's public key, in the clear
  sharedKeyEncrypted: Uint8Array; // opened only by the service
  signature: Uint8Array;
}

// The fields of a CreateSession request.
export interface CreateSessionFields {
  userId: string;
  clientPublicKey: Uint8Array;
}

// The AES-256-GCM key of one session, kept as a WebCrypto key that cannot be
// exported. `open` gives the plaintext of ciphertext || tag, or null when it
// does not authenticate; it has read its arguments by the time it returns
// (WebCrypto copies them at once), so callers may reuse their memory. The
// `node` entry's key opens on node:crypto.
export class SessionKey {
  constructor(readonly cryptoKey: CryptoKey) {}

  open(
    nonce: Uint8Array,
    sealed: Uint8Array,
    aad?: Uint8Array,
  ): Promise<Uint8Array | null> {
    return openAesGcm(this.cryptoKey, nonce, sealed, aad);
  }
}

export function generateKeyPair(): Promise<ClientKeyPair> {
  return generateP256();
}

export function createSessionFields(
  userId: string,
  keys: ClientKeyPair,
): CreateSessionFields {
  return { userId, clientPublicKey: keys.publicKey };
}

// Checks `session` against this client's private key and derives its key.
// Throws ForgedSessionError when the service's public key is not a P-256
// point or the signature does not match.
export async function deriveSessionKey(
  session: Session,
  privateKey: CryptoKey,
): Promise<SessionKey> {
  const key = await sessionKeyBytes(session, privateKey);
  try {
    return new SessionKey(await aesGcmKey(key));
  } finally {
    key.fill(0);
  }
}

// The 32 bytes of the session key, once the session checks out (as
// deriveSessionKey). The caller wipes them.
export async function sessionKeyBytes(
  session: Session,
  privateKey: CryptoKey,
): Promise<Uint8Array> {
  let shared: Uint8Array;
  try {
    shared = await ecdhP256(privateKey, session.publicKeyEncrypted);
  } catch (cause) {
    throw new ForgedSessionError(
      "session: the service's public key is not a P-256 point",
      { cause },
    );
  }
  try {
    const expected = await sha256(
      concat(utf8(session.id), utf8(session.userId), shared),
    );
    if (!equalBytes(expected, session.signature)) {
      throw new ForgedSessionError(
        "session: the signature does not match this key pair",
      );
    }
    const empty = new Uint8Array(0);
    return await hkdfSha256(shared, empty, empty, 32);
  } finally {
    shared.fill(0);
  }
}
