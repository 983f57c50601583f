import { describe, expect, it } from "vitest";
import { EXPORT_CANCELLED, exportTrades, type ExportPorts } from "../src/session/tradeExport";

function ports(dialogAnswer: string | null, dir = "/home/ada/Downloads") {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const dialogs: unknown[] = [];
  const p: ExportPorts = {
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => { calls.push([name, args]); return "ok" as T; },
    downloadDir: async () => dir,
    saveDialog: async (options) => { dialogs.push(options); return dialogAnswer; },
  };
  return { p, calls, dialogs };
}

describe("the trade export", () => {
  it("proposes <SYMBOL>_Trade_Analyse.xlsx in the download folder with an Excel filter", async () => {
    const { p, dialogs, calls } = ports("/home/ada/Downloads/BTCUSDT_Trade_Analyse.xlsx");
    const out = await exportTrades("USR1", [{ symbol: "btcusdt" }, { symbol: "ETHUSDT" }], p);
    expect(dialogs).toEqual([{
      defaultPath: "/home/ada/Downloads/BTCUSDT_Trade_Analyse.xlsx",
      filters: [{ name: "Excel", extensions: ["xlsx"] }],
    }]);
    expect(out).toEqual({ ok: true, path: "/home/ada/Downloads/BTCUSDT_Trade_Analyse.xlsx" });
    expect(calls).toEqual([["export_trades_to_xlsx", {
      userCode: "USR1", selections: [{ marketType: "futures", symbol: "btcusdt" }, { marketType: "futures", symbol: "ETHUSDT" }],
      outputPath: "/home/ada/Downloads/BTCUSDT_Trade_Analyse.xlsx",
    }]]);
  });

  it("a cancelled dialog exports nothing", async () => {
    const { p, calls } = ports(null);
    expect(await exportTrades("USR1", [{ symbol: "BTCUSDT" }], p)).toEqual({ ok: false, error: EXPORT_CANCELLED });
    expect(EXPORT_CANCELLED).toBe("Export cancelled");
    expect(calls).toEqual([]);
  });

  it.each([
    ["/tmp/report", "/tmp/report.xlsx"],
    ["/tmp/report.XLSX", "/tmp/report.XLSX"],
    ["/tmp/report.xls", "/tmp/report.xls.xlsx"],
  ])("a chosen %s is written as %s", async (chosen, written) => {
    const { p, calls } = ports(chosen);
    await exportTrades("USR1", [{ symbol: "BTCUSDT" }], p);
    expect(calls[0]![1]!.outputPath).toBe(written);
  });

  it("a Windows download folder joins with a backslash", async () => {
    const { p, dialogs } = ports(null, "C:\\Users\\ada\\Downloads");
    await exportTrades("USR1", [{ symbol: "SOLUSDT" }], p);
    expect((dialogs[0] as { defaultPath: string }).defaultPath).toBe("C:\\Users\\ada\\Downloads\\SOLUSDT_Trade_Analyse.xlsx");
  });

  it("every selection names its market, as the program requires of each one; the desk's trades are futures", async () => {
    const { p, calls } = ports("/tmp/x.xlsx");
    // The program's dispatcher refuses a selection without a text marketType before the command runs.
    p.invoke = async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      for (const s of args!.selections as Array<Record<string, unknown>>) {
        if (!("marketType" in s)) throw new Error("invalid args `selections` for command `export_trades_to_xlsx`: missing field `marketType`");
        if (typeof s.marketType !== "string" || typeof s.symbol !== "string") throw new Error("invalid args `selections`: invalid type");
      }
      return "/tmp/x.xlsx" as T;
    };
    expect(await exportTrades("USR1", [{ symbol: "BTCUSDT" }, { symbol: "ETHUSDT", marketType: "spot" }], p)).toEqual({ ok: true, path: "/tmp/x.xlsx" });
    expect(calls[0]![1]!.selections).toEqual([{ marketType: "futures", symbol: "BTCUSDT" }, { marketType: "spot", symbol: "ETHUSDT" }]);
  });

  it("the program's refusal comes back in words", async () => {
    const { p } = ports("/tmp/x.xlsx");
    p.invoke = async () => { throw new Error("forbidden path: /tmp/x.xlsx"); };
    expect(await exportTrades("USR1", [{ symbol: "BTCUSDT" }], p)).toEqual({ ok: false, error: "Export failed: forbidden path: /tmp/x.xlsx" });
  });
});
