// Builds the interface into one folder: the pages, then the QR script and the in-app
// browser's reader under their fixed names.
// Usage: node build.mjs [outDir]   (default: dist)
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL(".", import.meta.url));
const outDir = resolve(process.argv[2] ?? join(root, "dist"));

await build({
  root,
  configFile: join(root, "vite.config.ts"),
  logLevel: "warn",
  build: { outDir, emptyOutDir: true },
});
await build({
  root,
  configFile: join(root, "vite.qr.config.ts"),
  logLevel: "warn",
  build: { outDir: join(outDir, "assets"), emptyOutDir: false },
});
await build({
  root,
  configFile: join(root, "vite.reader.config.ts"),
  logLevel: "warn",
  build: { outDir: join(outDir, "assets"), emptyOutDir: false },
});
