// Opening a "v2" stream incrementally.
//
// Layout (integers big-endian): a 25-byte header (version u8 = 1, chunk size
// u32 in 1024..1048576, file nonce 12 bytes, total size i64 >= 0), then one
// record per chunk i: a u32 sealed length and the AES-256-GCM ciphertext of
// the chunk with its tag. Chunk i is sealed under the file nonce with bytes
// 4..11 XORed with i (u64), with associated data i (u64) then 0x01 for the
// last chunk and 0x00 before it. A stream of total size n has ceil(n / chunk
// size) chunks, an empty one a single empty chunk; nothing follows the last.
//
// Every chunk's plaintext is handed on only once the chunk has authenticated,
// in order. Up to `concurrency` chunks are opened at once: WebCrypto runs its
// work off the calling thread, so this keeps it busy while bytes arrive.

import {
  AlteredStreamError,
  TruncatedStreamError,
  WrongKeyError,
} from "./errors.js";
import { TAG_SIZE } from "./primitives.js";
import type { SessionKey } from "./session.js";

export const STREAM_HEADER_SIZE = 25;
const LENGTH_SIZE = 4;
const MIN_CHUNK_SIZE = 1024;
const MAX_CHUNK_SIZE = 1048576;

export interface StreamHeader {
  version: number;
  chunkSize: number;
  fileNonce: Uint8Array;
  totalSize: number;
}

export interface StreamOptions {
  // Chunks opened at once (default 4).
  concurrency?: number;
}

function chunkNonce(fileNonce: Uint8Array, index: number): Uint8Array {
  const nonce = new Uint8Array(fileNonce); // a copy: Buffer.slice would not be
  // Stream sizes stay below 2^53, so the index fits a double; its high
  // 32 bits XOR bytes 4..7, its low 32 bits bytes 8..11.
  const view = new DataView(nonce.buffer);
  view.setUint32(4, view.getUint32(4) ^ Math.floor(index / 2 ** 32));
  view.setUint32(8, view.getUint32(8) ^ index % 2 ** 32);
  return nonce;
}

function chunkAad(index: number, last: boolean): Uint8Array {
  const aad = new Uint8Array(9);
  const view = new DataView(aad.buffer);
  view.setUint32(0, Math.floor(index / 2 ** 32));
  view.setUint32(4, index % 2 ** 32);
  aad[8] = last ? 1 : 0;
  return aad;
}

function parseHeader(bytes: Uint8Array): StreamHeader {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const header: StreamHeader = {
    version: bytes[0]!,
    chunkSize: view.getUint32(1),
    fileNonce: new Uint8Array(bytes.subarray(5, 17)),
    totalSize: Number(view.getBigInt64(17)),
  };
  if (header.version !== 1) {
    throw new AlteredStreamError(
      `unsupported stream version: ${header.version}`,
    );
  }
  if (header.chunkSize < MIN_CHUNK_SIZE || header.chunkSize > MAX_CHUNK_SIZE) {
    throw new AlteredStreamError("chunk size must be between 1KB and 1MB");
  }
  if (header.totalSize < 0 || !Number.isSafeInteger(header.totalSize)) {
    throw new AlteredStreamError(
      `total size out of range: ${view.getBigInt64(17)}`,
    );
  }
  return header;
}

type Opened = Promise<Uint8Array>;

// Takes a stream's bytes in pieces of any size and gives back the plaintext
// of the chunks opened so far. Not safe for overlapping calls: await each.
// After a failure the opener is unusable.
export class StreamOpener {
  private readonly concurrency: number;
  private state: "header" | "length" | "body" | "done" = "header";
  private need = STREAM_HEADER_SIZE; // bytes of the current field
  // A field that arrives split is gathered here; reused, as a chunk's bytes
  // are read before SessionKey.open returns. Grows to the largest record.
  private field = new Uint8Array(STREAM_HEADER_SIZE);
  private held = 0;
  private header: StreamHeader | undefined;
  private lastIndex = 0;
  private index = 0; // of the next record
  private total = 0; // plaintext bytes of the records read so far
  private readonly inFlight: Opened[] = [];

  constructor(
    private readonly key: SessionKey,
    options: StreamOptions = {},
  ) {
    this.concurrency = Math.max(1, options.concurrency ?? 4);
  }

  // The header, once its 25 bytes have arrived.
  get streamHeader(): StreamHeader | undefined {
    return this.header;
  }

  // Takes `bytes` and gives the plaintext of every chunk that has finished
  // opening, oldest first; up to `concurrency` chunks may be held back.
  async write(bytes: Uint8Array): Promise<Uint8Array[]> {
    const out: Uint8Array[] = [];
    try {
      let pos = 0;
      while (pos < bytes.length) {
        if (this.state === "done") {
          throw new AlteredStreamError("data after the stream's last record");
        }
        if (this.held === 0 && bytes.length - pos >= this.need) {
          // The whole field is at hand (WebCrypto copies what it opens).
          const whole = bytes.subarray(pos, pos + this.need);
          pos += this.need;
          await this.fieldDone(whole, out);
          continue;
        }
        if (this.field.length < this.need) this.field = new Uint8Array(this.need);
        const n = Math.min(this.need - this.held, bytes.length - pos);
        this.field.set(bytes.subarray(pos, pos + n), this.held);
        this.held += n;
        pos += n;
        if (this.held === this.need) {
          const whole = this.field.subarray(0, this.need);
          this.held = 0;
          await this.fieldDone(whole, out);
        }
      }
    } catch (error) {
      await this.failWith(error);
    }
    return out;
  }

  // The end of the bytes: the plaintext of the chunks still held back, or
  // TruncatedStreamError when the last record has not arrived.
  async close(): Promise<Uint8Array[]> {
    if (this.state !== "done") {
      await this.failWith(
        new TruncatedStreamError(
          `unexpected end of stream ${this.state === "header" ? "in the header" : `at chunk ${this.index}`}`,
        ),
      );
    }
    const out: Uint8Array[] = [];
    while (this.inFlight.length > 0) out.push(await this.takeOldest());
    return out;
  }

  // The plaintext of the oldest chunk under way; its failure is the
  // stream's, and no later chunk's plaintext is handed on.
  private async takeOldest(): Promise<Uint8Array> {
    try {
      return await this.inFlight.shift()!;
    } catch (error) {
      this.inFlight.length = 0;
      this.state = "done";
      throw error;
    }
  }

  // Throws the failure of the oldest chunk under way, if one failed (it
  // came earlier in the stream), else `error`.
  private async failWith(error: unknown): Promise<never> {
    const pending = this.inFlight.splice(0);
    this.state = "done";
    for (const opened of pending) await opened;
    throw error;
  }

  private async fieldDone(field: Uint8Array, out: Uint8Array[]): Promise<void> {
    if (this.state === "header") {
      this.header = parseHeader(field);
      const { chunkSize, totalSize } = this.header;
      this.lastIndex = totalSize === 0 ? 0 : Math.ceil(totalSize / chunkSize) - 1;
      this.expect("length", LENGTH_SIZE);
    } else if (this.state === "length") {
      const length = new DataView(field.buffer, field.byteOffset, 4).getUint32(0);
      const max = this.header!.chunkSize + TAG_SIZE;
      if (length > max) {
        throw new AlteredStreamError(
          `chunk exceeds maximum size: ${length} > ${max}`,
        );
      }
      this.expect("body", length);
      if (length === 0) await this.startChunk(new Uint8Array(0), out);
    } else {
      await this.startChunk(field, out);
    }
  }

  private expect(state: "length" | "body", size: number): void {
    this.state = state;
    this.need = size;
  }

  // Starts opening one record's sealed bytes; while `concurrency` are under
  // way, waits for the oldest and moves its plaintext to `out`.
  private async startChunk(sealed: Uint8Array, out: Uint8Array[]): Promise<void> {
    const index = this.index;
    const last = index === this.lastIndex;
    this.total += Math.max(0, sealed.length - TAG_SIZE);
    const expected = this.header!.totalSize;
    const total = this.total;
    const opened = this.key.open(
      chunkNonce(this.header!.fileNonce, index),
      sealed,
      chunkAad(index, last),
    ).then((plaintext) => {
      if (!plaintext) {
        throw index === 0
          ? new WrongKeyError(
              "decrypting chunk 0: the stream does not open with the session key (another key, or altered)",
            )
          : new AlteredStreamError(`decrypting chunk ${index}: altered`);
      }
      if (last && total !== expected) {
        throw new AlteredStreamError(
          `actual size does not match total_size: expected ${expected}, got ${total}`,
        );
      }
      return plaintext;
    });
    opened.catch(() => {}); // reported when its turn comes
    this.inFlight.push(opened);
    this.index++;
    if (last) this.state = "done";
    else this.expect("length", LENGTH_SIZE);
    while (this.inFlight.length >= this.concurrency) {
      out.push(await this.takeOldest());
    }
  }
}

// The plaintext of a whole stream from `source` (pieces of any size, from an
// iterable or a ReadableStream), piece by piece.
export async function* openStream(
  key: SessionKey,
  source: Source,
  options: StreamOptions = {},
): AsyncGenerator<Uint8Array, StreamHeader> {
  const opener = new StreamOpener(key, options);
  for await (const bytes of iterate(source)) {
    yield* await opener.write(bytes);
  }
  yield* await opener.close();
  return opener.streamHeader!;
}

// The same as a ReadableStream, for browsers' stream pipelines.
export function openReadableStream(
  key: SessionKey,
  source: Source,
  options: StreamOptions = {},
): ReadableStream<Uint8Array> {
  const pieces = openStream(key, source, options);
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      const next = await pieces.next();
      if (next.done) controller.close();
      else controller.enqueue(next.value);
    },
    async cancel() {
      await pieces.return(undefined as never);
    },
  });
}

type Source =
  | AsyncIterable<Uint8Array>
  | Iterable<Uint8Array>
  | ReadableStream<Uint8Array>;

async function* iterate(source: Source): AsyncGenerator<Uint8Array> {
  if (!("getReader" in source)) {
    yield* source;
    return;
  }
  // Not every browser makes ReadableStream async-iterable yet.
  const reader = source.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      yield value;
    }
  } finally {
    reader.releaseLock();
  }
}
