// The order modules ship as scripts of their own under their fixed names, loaded on first use,
// and no two of them import each other (a cycle would load half-initialised modules).
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
const NAMES = [
  "safePostOrder",
  "orderRiskGuard",
  "calculateOrderPrice",
  "requestDeduplicator",
  "cancelAndConfirmOrder",
  "orderModifyService",
  "orderReconciliation",
  "positionCloser",
  "websocketChecker",
];

let out: string;
let files: string[];
beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "order-chunks-"));
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
  files = readdirSync(join(out, "assets"));
}, 60000);
afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("order module scripts", () => {
  it("emits each module as assets/<name>-<hash>.js", () => {
    for (const name of NAMES) {
      const matches = files.filter((f) => new RegExp(`^${name}-[A-Za-z0-9_-]{8}\\.js$`).test(f));
      expect(matches, name).toHaveLength(1);
    }
  });

  it("loads them on demand from the main bundle and without import cycles", () => {
    const main = files.find((f) => /^index-.*\.js$/.test(f))!;
    const mainText = readFileSync(join(out, "assets", main), "utf8");
    const imports = new Map<string, string[]>();
    for (const name of NAMES) {
      const file = files.find((f) => f.startsWith(`${name}-`))!;
      expect(mainText).toContain(`import("./${file}")`);
      expect(mainText).not.toMatch(new RegExp(`from\\s*"\\./${name}-`));
      const text = readFileSync(join(out, "assets", file), "utf8");
      imports.set(
        name,
        [...text.matchAll(/from\s*"\.\/([A-Za-z]+)-[A-Za-z0-9_-]{8}\.js"/g)].map((m) => m[1]),
      );
    }
    const visiting = new Set<string>();
    const cyclic = (n: string): boolean => {
      if (visiting.has(n)) return true;
      visiting.add(n);
      const found = (imports.get(n) ?? []).some(cyclic);
      visiting.delete(n);
      return found;
    };
    for (const name of NAMES) expect(cyclic(name), name).toBe(false);
  });
});
