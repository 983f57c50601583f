// The trade export: the user picks where the spreadsheet goes, the program writes it.
import { errorText } from "../bridge";

export const EXPORT_CANCELLED = "Export cancelled";

export interface ExportPorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  downloadDir(): Promise<string>;
  /** The shell's save dialog; null when the user cancels it. */
  saveDialog(options: { defaultPath: string; filters: Array<{ name: string; extensions: string[] }> }): Promise<string | null>;
}

export interface ExportSelection {
  symbol: string;
  [member: string]: unknown;
}

export type ExportOutcome = { ok: true; path: string } | { ok: false; error: string };

function joinPath(dir: string, name: string): string {
  if (!dir) return name;
  const sep = dir.includes("\\") && !dir.includes("/") ? "\\" : "/";
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

export function withXlsxExtension(path: string): string {
  return path.toLowerCase().endsWith(".xlsx") ? path : `${path}.xlsx`;
}

export async function exportTrades(userCode: string, selections: ExportSelection[],
                                   ports: ExportPorts): Promise<ExportOutcome> {
  if (selections.length === 0) return { ok: false, error: "Select at least one symbol to export" };
  const symbol = selections[0]!.symbol.toUpperCase();
  let dir = "";
  try { dir = await ports.downloadDir(); } catch { /* no download folder: the dialog starts from the name */ }
  let chosen: string | null;
  try {
    chosen = await ports.saveDialog({
      defaultPath: joinPath(dir, `${symbol}_Trade_Analyse.xlsx`),
      filters: [{ name: "Excel", extensions: ["xlsx"] }],
    });
  } catch (reason) {
    return { ok: false, error: `Could not open the save dialog: ${errorText(reason)}` };
  }
  if (!chosen) return { ok: false, error: EXPORT_CANCELLED };
  const outputPath = withXlsxExtension(chosen);
  // The program refuses a selection that names no market: one the caller leaves out is the
  // futures market, where the desk's trades are read.
  const named = selections.map((s) => ({ ...s, marketType: typeof s.marketType === "string" ? s.marketType : "futures" }));
  try {
    await ports.invoke("export_trades_to_xlsx", { userCode, selections: named, outputPath });
  } catch (reason) {
    return { ok: false, error: `Export failed: ${errorText(reason)}` };
  }
  return { ok: true, path: outputPath };
}
