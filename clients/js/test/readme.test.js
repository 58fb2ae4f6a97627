// Runs the package README's "A complete session (Node)" example exactly as
// written there, against the built service: it must open its text and its
// file with the fingerprint the service gave.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { packageRoot } from "./helpers.js";
import { startService } from "./service.js";

test("the README's Node example runs as written", async (t) => {
  const readme = readFileSync(join(packageRoot, "README.md"), "utf8");
  const section = readme.split("\n## A complete session (Node)\n")[1].split("\n## ")[0];
  const code = section.match(/```js\n([\s\S]*?)```/)[1];
  // Inside the package, so that "@crypto-engine/client/node" names it.
  const script = join(packageRoot, "dist", "readme-example.mjs");
  writeFileSync(script, code);

  const service = await startService();
  t.after(() => service.stop());
  const { stdout } = await promisify(execFile)(process.execPath, [script], {
    env: { ...process.env, CRYPTO_ENGINE_ADDR: service.address },
    timeout: 60_000,
  });
  assert.match(stdout, /^text Hello$/m);
  assert.match(stdout, /^file 1048576 true$/m);
});
