import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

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
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
