// The errors of this package. Every failure to open something is one of
// these classes (all subclasses of CryptoEngineError), so callers can tell a
// wrong key from a forged session or a damaged stream with `instanceof`.

export class CryptoEngineError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
  }
}

// The session record does not come from the service for this key pair: its
// public key is not a P-256 point, or its signature does not match the
// shared secret this client computes.
export class ForgedSessionError extends CryptoEngineError {}

// A sealed value, or the first chunk of a stream, does not authenticate under
// the session key: it was sealed under another key, or its bytes were changed
// (AES-GCM cannot tell the two apart).
export class WrongKeyError extends CryptoEngineError {}

// A sealed value or payload is not in the sealed form at all: not base64,
// shorter than a nonce and a tag, or a payload that is not JSON.
export class MalformedValueError extends CryptoEngineError {}

// A "v2" stream ended before its last record.
export class TruncatedStreamError extends CryptoEngineError {}

// A "v2" stream whose bytes were changed after its first chunk opened: a chunk
// that does not authenticate, a header or record length out of range, a size
// that does not match the header, or bytes after the last record.
export class AlteredStreamError extends CryptoEngineError {}
