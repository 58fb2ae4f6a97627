// The `core` entry: everything a client needs to hold a session with the
// service and open what it seals, on WebCrypto alone (browsers and Node).

export {
  AlteredStreamError,
  CryptoEngineError,
  ForgedSessionError,
  MalformedValueError,
  TruncatedStreamError,
  WrongKeyError,
} from "./errors.js";
export {
  type ClientKeyPair,
  type CreateSessionFields,
  type Session,
  SessionKey,
  createSessionFields,
  deriveSessionKey,
  generateKeyPair,
} from "./session.js";
export { openText, openValue } from "./sealed.js";
export { openPaths } from "./paths.js";
export {
  type StreamHeader,
  type StreamOptions,
  StreamOpener,
  openReadableStream,
  openStream,
} from "./stream.js";
export {
  type Fingerprinter,
  createFingerprinter,
  fingerprint,
} from "./fingerprint.js";
