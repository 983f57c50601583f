// The main page reaches the exchange only through the program's commands and the fixed public
// reads of ExchangeAccess: no other source file of the page may name an exchange host or open
// a WebSocket. The launcher is a page of its own with its own connectivity check. The one
// socket of the main page is the local core's event feed, which opens loopback addresses only.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "../../src");
const ALLOWED = [
  "rules/traffic/exchangeAccess.ts",
  // The built-in addresses that the program's settings replace (it calls nothing).
  "bridge/endpoints.ts",
  "streams/coreFeed.ts",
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

  it("the core's feed opens loopback addresses only", async () => {
    const { openLoopbackFeed } = await import("../../src/streams/coreFeed");
    const opened: string[] = [];
    class Socket { constructor(url: string) { opened.push(url); } }
    for (const url of ["wss://fstream.binance.com/ws", "ws://10.0.0.5:8765/ws", "http://127.0.0.1:8765/ws"]) {
      expect(() => openLoopbackFeed(url, Socket)).toThrow("not a loopback address");
    }
    openLoopbackFeed("ws://127.0.0.1:8765/ws?panel=DESKTOP", Socket);
    expect(opened).toEqual(["ws://127.0.0.1:8765/ws?panel=DESKTOP"]);
  });
});
