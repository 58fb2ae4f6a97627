// A page in Debian's headless Chromium that has loaded the `core` bundle
// (dist/browser/core.js) as `window.core`, served with any further files
// from a loopback HTTP server. Throws BrowserUnavailable when Chromium is
// missing or cannot start, for the caller to skip with that message.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";

import { packageRoot } from "./helpers.js";

export const CHROMIUM = process.env.CE_CHROMIUM ?? "/usr/bin/chromium";

export class BrowserUnavailable extends Error {}

const PAGE = `<!doctype html><meta charset="utf-8"><title>core</title>
<script type="module">
import * as core from "./core.js";
window.core = core;
window.coreLoaded = true;
</script>`;

// Resolves to { page, serve(path, bytes), url(path), close() }; `serve` adds
// a file to the page's server.
export async function openPage() {
  if (!existsSync(CHROMIUM)) {
    throw new BrowserUnavailable(`no Chromium at ${CHROMIUM} (Debian package chromium)`);
  }
  const served = {
    "/": ["text/html", PAGE],
    "/core.js": ["text/javascript", readFileSync(join(packageRoot, "dist/browser/core.js"))],
  };
  const server = createServer((req, res) => {
    const file = served[req.url];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": file[0] }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const profile = mkdtempSync(join(tmpdir(), "ce-chromium-"));
  const close = async () => {
    server.close();
    rmSync(profile, { recursive: true, force: true });
  };
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30_000,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  } catch (error) {
    await close();
    throw new BrowserUnavailable(`Chromium did not start: ${error.message.split("\n")[0]}`);
  }
  const page = browser.pages()[0] ?? (await browser.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  const url = (path) => `http://127.0.0.1:${server.address().port}${path}`;
  await page.goto(url("/"));
  await page.waitForFunction(() => window.coreLoaded === true, null, { timeout: 10_000 })
    .catch((error) => {
      throw new Error(`the bundle did not load: ${errors.join("; ") || error.message}`);
    });
  return {
    page,
    url,
    serve(path, bytes) {
      served[path] = ["application/octet-stream", bytes];
    },
    async close() {
      await browser.close();
      await close();
    },
  };
}
