// The service's fingerprint of a plaintext: SHA-256 as 64 lowercase hex
// digits immediately followed by the CRC-32 (IEEE 802.3, as zlib computes it)
// in unsigned decimal. Built piece by piece, so a file need not be held
// whole; WebCrypto has no incremental SHA-256, so it comes from
// @noble/hashes here (the `node` entry offers one on node:crypto).

import { sha256 } from "@noble/hashes/sha2";
import { toHex } from "./bytes.js";

export interface Fingerprinter {
  update(piece: Uint8Array): void;
  // The fingerprint of every piece so far; call once, last.
  digest(): string;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

// CRC-32 carried over pieces: start from 0, feed each piece's running value.
export function crc32(piece: Uint8Array, crc = 0): number {
  let c = ~crc;
  for (let i = 0; i < piece.length; i++) {
    c = CRC_TABLE[(c ^ piece[i]!) & 0xff]! ^ (c >>> 8);
  }
  return ~c >>> 0;
}

// Joins a SHA-256 digest and a CRC-32 into the fingerprint text.
export function fingerprintText(sha256Digest: Uint8Array, crc: number): string {
  return toHex(sha256Digest) + String(crc);
}

export function createFingerprinter(): Fingerprinter {
  const hash = sha256.create();
  let crc = 0;
  return {
    update(piece) {
      hash.update(piece);
      crc = crc32(piece, crc);
    },
    digest: () => fingerprintText(hash.digest(), crc),
  };
}

// The fingerprint of `data` whole.
export function fingerprint(data: Uint8Array): string {
  const f = createFingerprinter();
  f.update(data);
  return f.digest();
}
