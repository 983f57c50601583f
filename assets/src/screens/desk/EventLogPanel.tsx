// The desktop trading view's event log: the page's newest entries, newest first, with the
// order actions' full texts beside the streams' and the exchange's messages.
import { useEffect, useState } from "preact/hooks";
import type { EventEntry, EventType } from "../../events/log";
import { Button } from "../../ui";
import { fmtTime } from "./tables";
import { t } from "./texts";

export interface DeskEventLog {
  readonly entries: readonly EventEntry[];
  add(type: EventType, message: string): boolean;
  subscribe(fn: (entries: readonly EventEntry[]) => void): () => void;
  clear(): void;
}

function typeText(type: EventType): string {
  if (type === "error") return t("log_error");
  if (type === "warning") return t("log_warning");
  if (type === "success" || type === "sell_success") return t("log_success");
  return type === "info" ? t("log_info") : type;
}

const TONE: Record<string, string> = { error: "down", warning: "warn", success: "up", sell_success: "up" };

export function EventLogPanel({ log }: { log: DeskEventLog }) {
  const [entries, setEntries] = useState<readonly EventEntry[]>(log.entries);
  useEffect(() => {
    setEntries(log.entries);
    return log.subscribe((e) => setEntries(e));
  }, [log]);
  return (
    <div class="desk-table-wrap" data-testid="view-log">
      <div class="desk-table-tools">
        <span class="muted">{t("log_count", { n: entries.length })}</span>
        <Button kind="ghost" data-testid="log-clear" disabled={entries.length === 0} onClick={() => log.clear()}>{t("log_clear")}</Button>
      </div>
      {entries.length === 0 ? <p class="desk-state muted">{t("log_empty")}</p> : (
        <table class="desk-table desk-log">
          <tbody>
            {entries.map((e) => (
              <tr key={e.id} data-testid="log-row" data-type={e.type}>
                <td class="num desk-log-time">{fmtTime(e.timestamp)}</td>
                <td class={`desk-log-type ${TONE[e.type] ?? ""}`}>{typeText(e.type)}</td>
                <td class="desk-log-message">{e.message}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
