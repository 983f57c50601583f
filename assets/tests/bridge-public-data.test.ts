import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  BtcRatios,
  LONG_SHORT_PATH,
  TAKER_RATIO_PATH,
  ethGasPriceGwei,
  longAccountFigures,
  takerBuyFigures,
  type ExchangeRead,
} from "../src/bridge";

// Two public services on loopback: one that fails, one that answers.
let server: Server;
let base = "";
beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.url === "/down") return void (res.writeHead(503), res.end());
      if (req.url === "/rpc") {
        const call = JSON.parse(body);
        res.writeHead(200, { "Content-Type": "application/json" });
        return void res.end(JSON.stringify({ jsonrpc: "2.0", id: call.id, result: call.method === "eth_gasPrice" ? "0x4a817c800" : null }));
      }
      res.writeHead(404);
      res.end();
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
});
afterAll(() => server.close());

const f = (u: string, i?: RequestInit) => fetch(u, i);

describe("public data", () => {
  it("reads the taker buy share and the long accounts in percent with two decimals", () => {
    expect(takerBuyFigures([{ buyVol: "60", sellVol: "40" }, { buySellRatio: "1" }])).toEqual({ latest: 50, mean: 55 });
    expect(longAccountFigures([{ longAccount: "0.6012" }, { longAccount: "0.5" }, { longAccount: "0.4" }])).toEqual({ latest: 40, mean: 50.04 });
    expect(takerBuyFigures([])).toBeUndefined();
    expect(longAccountFigures("x")).toBeUndefined();
  });

  it("keeps the ratios for 120 s and reads them through the exchange gate", async () => {
    const reads: string[] = [];
    let clock = 0;
    const read: ExchangeRead = async (host, path) => {
      reads.push(`${host} ${path}`);
      return path === TAKER_RATIO_PATH ? [{ buyVol: 1, sellVol: 1 }] : [{ longAccount: "0.7" }];
    };
    const ratios = new BtcRatios(read, () => clock);
    expect(await ratios.get()).toEqual({ taker: { latest: 50, mean: 50 }, longs: { latest: 70, mean: 70 } });
    clock = 119_999;
    await ratios.get();
    expect(reads).toEqual([`futures ${TAKER_RATIO_PATH}`, `futures ${LONG_SHORT_PATH}`]);
    clock = 120_000;
    await ratios.get();
    expect(reads).toHaveLength(4);
  });

  it("tries the gas price endpoints in turn and shows gwei with two decimals", async () => {
    expect(await ethGasPriceGwei([`${base}/down`, `${base}/rpc`], f)).toBe(20);
    expect(await ethGasPriceGwei([`${base}/down`], f)).toBeUndefined();
  });
});
