// Paths shared by the tests.
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = resolve(packageRoot, "../..");

// A file under the shared test data: $CE_TESTDATA, or shared/testdata beside
// the repository (where CI lays it).
export function testdata(name) {
  return join(process.env.CE_TESTDATA ?? join(repoRoot, "../shared/testdata"), name);
}
