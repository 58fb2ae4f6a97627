// The WebCrypto operations the service's formats are built from: P-256 ECDH
// on uncompressed points, HKDF-SHA-256, SHA-256 and AES-256-GCM opening with
// 12-byte nonces and 16-byte tags. WebCrypto is taken from globalThis, as
// browsers and Node >= 19 provide it.

export const NONCE_SIZE = 12;
export const TAG_SIZE = 16;
export const POINT_SIZE = 65; // 0x04, X, Y

export function subtle(): SubtleCrypto {
  const webcrypto = (globalThis as { crypto?: Crypto }).crypto;
  if (!webcrypto?.subtle) {
    throw new Error("WebCrypto (globalThis.crypto.subtle) is not available");
  }
  return webcrypto.subtle;
}

// Views of ArrayBuffer memory, as WebCrypto's types want: this package never
// makes views of shared memory.
function bytes(view: Uint8Array): Uint8Array<ArrayBuffer> {
  return view as Uint8Array<ArrayBuffer>;
}

const P256 = { name: "ECDH", namedCurve: "P-256" } as const;

// A fresh key pair; the private key cannot be exported.
export async function generateP256(): Promise<{
  privateKey: CryptoKey;
  publicKey: Uint8Array;
}> {
  const pair = (await subtle().generateKey(P256, false, [
    "deriveBits",
  ])) as CryptoKeyPair;
  const raw = await subtle().exportKey("raw", pair.publicKey);
  return { privateKey: pair.privateKey, publicKey: new Uint8Array(raw) };
}

// The X coordinate of privateKey * peer, 32 bytes. Rejects (with WebCrypto's
// own error) a peer that is not the uncompressed form of a point on P-256.
export async function ecdhP256(
  privateKey: CryptoKey,
  peer: Uint8Array,
): Promise<Uint8Array> {
  if (peer.length !== POINT_SIZE || peer[0] !== 0x04) {
    throw new TypeError(
      `public key: want ${POINT_SIZE} bytes in uncompressed form, got ${peer.length}`,
    );
  }
  const peerKey = await subtle().importKey("raw", bytes(peer), P256, false, []);
  const bits = await subtle().deriveBits(
    { name: "ECDH", public: peerKey },
    privateKey,
    256,
  );
  return new Uint8Array(bits);
}

// HKDF-SHA-256 (RFC 5869) of `size` bytes; an empty salt is the default salt.
export async function hkdfSha256(
  ikm: Uint8Array,
  salt: Uint8Array,
  info: Uint8Array,
  size: number,
): Promise<Uint8Array> {
  const key = await subtle().importKey("raw", bytes(ikm), "HKDF", false, [
    "deriveBits",
  ]);
  const bits = await subtle().deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: bytes(salt), info: bytes(info) },
    key,
    size * 8,
  );
  return new Uint8Array(bits);
}

export async function sha256(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest("SHA-256", bytes(data)));
}

// An AES-GCM key for opening only.
export async function aesGcmKey(raw: Uint8Array): Promise<CryptoKey> {
  return subtle().importKey("raw", bytes(raw), "AES-GCM", false, ["decrypt"]);
}

// The plaintext of ciphertext || tag, or null when it does not authenticate.
export async function openAesGcm(
  key: CryptoKey,
  nonce: Uint8Array,
  sealed: Uint8Array,
  aad?: Uint8Array,
): Promise<Uint8Array | null> {
  if (sealed.length < TAG_SIZE) return null;
  try {
    const params: AesGcmParams = {
      name: "AES-GCM",
      iv: bytes(nonce),
      tagLength: 128,
    };
    if (aad) params.additionalData = bytes(aad);
    return new Uint8Array(await subtle().decrypt(params, key, bytes(sealed)));
  } catch (error) {
    if ((error as Error).name === "OperationError") return null;
    throw error;
  }
}
