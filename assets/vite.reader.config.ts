import { resolve } from "node:path";
import { defineConfig } from "vite";

// The in-app browser's reader: one classic script with a fixed name, "assets/reader.js", that
// the program puts at the start of every page of that window (run after the main build, so it
// must not empty the folder).
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "dist/assets",
    emptyOutDir: false,
    target: "es2022",
    minify: true,
    lib: {
      entry: resolve(__dirname, "src/reader/reader-entry.ts"),
      name: "QuorvelReader",
      formats: ["iife"],
      fileName: () => "reader.js",
    },
  },
});
