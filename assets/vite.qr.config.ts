import { resolve } from "node:path";
import { defineConfig } from "vite";

// The QR-code generator: one classic script with a fixed name, "assets/qr.js", added to the
// pages' output (run after the main build, so it must not empty the folder).
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "dist/assets",
    emptyOutDir: false,
    target: "es2022",
    lib: {
      entry: resolve(__dirname, "src/qr/qr-entry.ts"),
      name: "QuorvelQRBuild",
      formats: ["iife"],
      fileName: () => "qr.js",
    },
  },
});
