// Payloads in path form: JSON whose string values at the given paths are
// session-sealed (base64). Paths select as the service selects: segments
// joined by "."; a segment matches an object member's name exactly or an
// array index in decimal; "#" matches every array index (and member names of
// digits only) where no exact segment matches. Only non-empty strings at
// most 32 segments deep are sealed; anything else at a path is left alone.

import { fromUtf8 } from "./bytes.js";
import { MalformedValueError } from "./errors.js";
import { openText } from "./sealed.js";
import type { SessionKey } from "./session.js";

const MAX_DEPTH = 32;

interface PathNode {
  children: Map<string, PathNode>;
  wildcard?: PathNode;
  end: boolean;
}

function newNode(): PathNode {
  return { children: new Map(), end: false };
}

function buildTrie(paths: readonly string[]): PathNode {
  const root = newNode();
  for (const path of paths) {
    let node = root;
    for (const segment of path.split(".")) {
      let next = segment === "#" ? node.wildcard : node.children.get(segment);
      if (!next) {
        next = newNode();
        if (segment === "#") node.wildcard = next;
        else node.children.set(segment, next);
      }
      node = next;
    }
    node.end = true;
  }
  return root;
}

function step(node: PathNode, segment: string): PathNode | undefined {
  return (
    node.children.get(segment) ??
    (/^[0-9]+$/.test(segment) ? node.wildcard : undefined)
  );
}

// Opens, in place, every sealed string under `container`.
function collect(
  container: Record<string, unknown> | unknown[],
  node: PathNode,
  depth: number,
  open: (text: string) => Promise<string>,
  pending: Promise<void>[],
): void {
  for (const [segment, value] of Object.entries(container)) {
    const child = step(node, segment);
    if (!child) continue;
    if (child.end && typeof value === "string" && value !== "") {
      pending.push(
        open(value).then((text) => {
          (container as Record<string, unknown>)[segment] = text;
        }),
      );
    } else if (value !== null && typeof value === "object" && depth < MAX_DEPTH) {
      collect(value as Record<string, unknown>, child, depth + 1, open, pending);
    }
  }
}

// The payload parsed, with the values at `paths` opened to their text.
// Throws MalformedValueError when the payload is not JSON, and as openText
// does for a value that does not open (such as the service's stub text).
export async function openPaths(
  key: SessionKey,
  payload: string | Uint8Array,
  paths: readonly string[],
): Promise<unknown> {
  let document: unknown;
  try {
    document = JSON.parse(
      typeof payload === "string" ? payload : fromUtf8(payload),
    );
  } catch (cause) {
    throw new MalformedValueError("payload is not JSON", { cause });
  }
  if (document === null || typeof document !== "object") return document;
  const pending: Promise<void>[] = [];
  collect(
    document as Record<string, unknown>,
    buildTrie(paths),
    1,
    (text) => openText(key, text),
    pending,
  );
  await Promise.all(pending);
  return document;
}
