import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The order modules each load as a script of their own under a fixed name. Their shared
// helpers travel in the lowest script that needs them, so no two scripts import each other:
// the environment and the post types with the price rules, the lock manager and the order
// look-up with the guard.
const ORDER_MODULES = new Set([
  "safePostOrder",
  "orderRiskGuard",
  "calculateOrderPrice",
  "requestDeduplicator",
  "cancelAndConfirmOrder",
  "orderModifyService",
  "orderReconciliation",
  "positionCloser",
  "websocketChecker",
]);

function orderChunk(id: string): string | undefined {
  const m = id.replace(/\\/g, "/").match(/\/src\/rules\/orders\/([A-Za-z]+)\.ts$/);
  if (!m || m[1] === "load") return undefined;
  if (ORDER_MODULES.has(m[1])) return m[1];
  return m[1] === "env" || m[1] === "postTypes" ? "calculateOrderPrice" : "safePostOrder";
}

// The libraries the pages share load as scripts of their own: the component library, the
// charting library and the program's script interface (the bridge).
function libraryChunk(id: string): string | undefined {
  const path = id.replace(/\\/g, "/");
  if (/\/node_modules\/(preact|@preact)\//.test(path)) return "preact";
  if (/\/node_modules\/(lightweight-charts|fancy-canvas)\//.test(path)) return "lightweight-charts";
  if (path.endsWith("/src/bridge/host.ts")) return "core";
  return undefined;
}

// The three pages, each an entry of its own. Output names are "assets/<name>-<hash>" with
// Rollup's 8-character hash; the QR script is built apart under a fixed name (vite.qr.config.ts).
export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The web view is a current WebKit; no legacy syntax is needed.
    target: "es2022",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(__dirname, "index.html"),
        launcher: resolve(__dirname, "launcher.html"),
        splash: resolve(__dirname, "splash.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        // A shared chunk named after a folder's index module would read as the main bundle.
        chunkFileNames: (chunk) => (chunk.name === "index" ? "assets/shared-[hash].js" : "assets/[name]-[hash].js"),
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks: (id) => orderChunk(id) ?? libraryChunk(id),
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // Loading a page's whole entry takes seconds on a loaded machine; the bounds end broken runs
    // only (the tests wait on events and fake timers, not on time).
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});
