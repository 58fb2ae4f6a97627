// Session-sealed values: nonce (12) || AES-256-GCM ciphertext || tag (16),
// no associated data. In payloads and text they travel as standard base64
// with padding.

import { fromBase64, fromUtf8 } from "./bytes.js";
import { MalformedValueError, WrongKeyError } from "./errors.js";
import { NONCE_SIZE, TAG_SIZE } from "./primitives.js";
import type { SessionKey } from "./session.js";

// The plaintext of a sealed value (whole-form payloads and files are one).
export async function openValue(
  key: SessionKey,
  sealed: Uint8Array,
): Promise<Uint8Array> {
  if (sealed.length < NONCE_SIZE + TAG_SIZE) {
    throw new MalformedValueError(
      `sealed value: want at least ${NONCE_SIZE + TAG_SIZE} bytes, got ${sealed.length}`,
    );
  }
  const plaintext = await key.open(
    sealed.subarray(0, NONCE_SIZE),
    sealed.subarray(NONCE_SIZE),
  );
  if (!plaintext) {
    throw new WrongKeyError(
      "sealed value does not open with the session key (another key, or altered)",
    );
  }
  return plaintext;
}

// The UTF-8 text of a base64 sealed value.
export async function openText(key: SessionKey, text: string): Promise<string> {
  const sealed = fromBase64(text);
  if (!sealed) {
    throw new MalformedValueError("sealed value is not standard base64");
  }
  const plaintext = await openValue(key, sealed);
  try {
    return fromUtf8(plaintext);
  } catch (cause) {
    throw new MalformedValueError("opened value is not UTF-8 text", { cause });
  }
}
