// Session keys that open on node:crypto: the same key as `core` derives,
// opened without WebCrypto's per-call costs (in Node 20 its AES-GCM takes
// about three times as long per 64 KiB chunk as a decipher).

import {
  type KeyObject,
  createDecipheriv,
  createSecretKey,
} from "node:crypto";

import { type Session, SessionKey } from "../core/index.js";
import { aesGcmKey, TAG_SIZE } from "../core/primitives.js";
import { sessionKeyBytes } from "../core/session.js";

export class NodeSessionKey extends SessionKey {
  constructor(
    cryptoKey: CryptoKey,
    private readonly secret: KeyObject,
  ) {
    super(cryptoKey);
  }

  override async open(
    nonce: Uint8Array,
    sealed: Uint8Array,
    aad?: Uint8Array,
  ): Promise<Uint8Array | null> {
    if (sealed.length < TAG_SIZE) return null;
    const body = sealed.length - TAG_SIZE;
    const decipher = createDecipheriv("aes-256-gcm", this.secret, nonce);
    if (aad) decipher.setAAD(aad);
    decipher.setAuthTag(sealed.subarray(body));
    const plaintext = decipher.update(sealed.subarray(0, body));
    try {
      decipher.final();
    } catch {
      return null; // the plaintext of a failed check is never handed on
    }
    return plaintext;
  }
}

// deriveSessionKey of `core`, giving a key that opens on node:crypto.
export async function deriveNodeSessionKey(
  session: Session,
  privateKey: CryptoKey,
): Promise<NodeSessionKey> {
  const key = await sessionKeyBytes(session, privateKey);
  try {
    return new NodeSessionKey(await aesGcmKey(key), createSecretKey(key));
  } finally {
    key.fill(0);
  }
}
