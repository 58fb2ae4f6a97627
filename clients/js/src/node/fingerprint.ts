// The service's fingerprint on node:crypto's SHA-256 and zlib's CRC-32
// (Node >= 20.15; the portable one before), several times faster than the
// one in `core` and giving the same text.

import { createHash } from "node:crypto";
import * as zlib from "node:zlib";

import { type Fingerprinter } from "../core/index.js";
import { crc32, fingerprintText } from "../core/fingerprint.js";

const zlibCrc32 = (zlib as { crc32?: (data: Uint8Array, value: number) => number }).crc32;
const nativeCrc32 = zlibCrc32 ?? crc32;

export function createNodeFingerprinter(): Fingerprinter {
  const hash = createHash("sha256");
  let crc = 0;
  return {
    update(piece) {
      hash.update(piece);
      crc = nativeCrc32(piece, crc);
    },
    digest: () => fingerprintText(hash.digest(), crc),
  };
}
