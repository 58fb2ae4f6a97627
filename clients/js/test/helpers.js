// What the tests share: paths, and WebCrypto on globalThis where Node (18)
// has it only under node:crypto, as the node entry does for its users.
import { webcrypto } from "node:crypto";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

globalThis.crypto ??= webcrypto;

export const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = resolve(packageRoot, "../..");

// A file under the shared test data: $CE_TESTDATA, or shared/testdata beside
// the repository (where CI lays it).
export function testdata(name) {
  return join(process.env.CE_TESTDATA ?? join(repoRoot, "../shared/testdata"), name);
}
