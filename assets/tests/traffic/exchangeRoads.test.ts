// The main page reaches the exchange only through the program's commands and the fixed public
// reads of ExchangeAccess: no other source file of the page may name an exchange host or open
// a WebSocket. The launcher is a page of its own with its own connectivity check.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "../../src");
const ALLOWED = [
  "rules/traffic/exchangeAccess.ts",
  "launcher.ts", "launcher.tsx", "screens/launcher/", "dialogs/launcher/",
];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

describe("the main page's roads to the exchange", () => {
  it("no page source but the exchange access names an exchange host or opens a WebSocket", () => {
    const offenders = sources(SRC)
      .map((path) => relative(SRC, path).split("\\").join("/"))
      .filter((rel) => !ALLOWED.some((a) => rel === a || (a.endsWith("/") && rel.startsWith(a))))
      .filter((rel) => /binance\.(com|vision)|binancefuture|new WebSocket\s*\(/i.test(readFileSync(join(SRC, rel), "utf8")));
    expect(offenders).toEqual([]);
  });
});
