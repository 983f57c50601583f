// "Safely Uninstall App": shows what still runs and what is still open, lets the user close it
// first, then hands over to the uninstaller.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../../bridge";
import { Button, Dialog, Notice, Spinner } from "../../ui";
import {
  invokeWithin, record, textOf, truthy,
} from "./shared";
import { t } from "./texts";
import "./dialogs.css";

export interface SafeUninstallProps {
  onClose: () => void;
  userCode: string | null;
  deviceId: string | null;
  /** Opened by the program's uninstall start: cancelling ends the program instead. */
  fromNsisPreflight?: boolean;
}

interface Row { symbol: string; side: string; qty: number; price: number }

interface Summary {
  localCoreActive: boolean;
  remoteServiceActive: boolean;
  remoteHostType: string;
  exchangeVerified: boolean;
  verificationWarning: string;
  positions: Row[];
  openOrders: Row[];
}

function rows(value: unknown, priceKey: string): Row[] {
  return (Array.isArray(value) ? value : []).map(record).map((r) => ({
    symbol: String(r.symbol ?? ""),
    side: String(r.side ?? ""),
    qty: Number(r.qty ?? 0),
    price: Number(r[priceKey] ?? 0),
  }));
}

export function readSummary(value: unknown): Summary {
  const s = record(value);
  return {
    localCoreActive: truthy(s.localCoreActive),
    remoteServiceActive: truthy(s.remoteServiceActive),
    remoteHostType: textOf(s.remoteHostType) ?? "VDS",
    exchangeVerified: s.exchangeVerified !== false,
    verificationWarning: textOf(s.verificationWarning) ?? "",
    positions: rows(s.positions, "entryPrice"),
    openOrders: rows(s.openOrders, "price"),
  };
}

/** At most 4 decimals, no trailing zeros. */
export function quantityText(qty: number): string {
  return Number.isFinite(qty) ? String(Number(qty.toFixed(4))) : "-";
}

export function priceText(price: number): string {
  return Number.isFinite(price) && price > 0 ? `$${price.toFixed(2)}` : "-";
}

type Phase = "reading" | "processing" | "devmode";

export function SafeUninstallDialog(props: SafeUninstallProps) {
  const [closePositions, setClosePositions] = useState(false);
  const [cancelOrders, setCancelOrders] = useState(false);
  const [stopRemote, setStopRemote] = useState(true);
  const [summary, setSummary] = useState<Summary | null>(null);
  const [loadError, setLoadError] = useState("");
  const [phase, setPhase] = useState<Phase>("reading");
  const [runError, setRunError] = useState("");
  const running = useRef(false);
  const fromNsis = props.fromNsisPreflight === true;

  useEffect(() => {
    let alive = true;
    invokeWithin("get_uninstall_preflight_summary", { userCode: props.userCode ?? null, deviceId: props.deviceId ?? null })
      .then((value) => {
        if (!alive) return;
        const read = readSummary(value);
        setSummary(read);
        setStopRemote(read.remoteServiceActive);
      })
      .catch((reason) => alive && setLoadError(errorText(reason)));
    return () => {
      alive = false;
    };
  }, [props.userCode, props.deviceId]);

  const cancel = () => {
    if (running.current) return;
    if (fromNsis) {
      void invoke("cancel_uninstall_preflight").catch((reason) => setRunError(`❌ ${errorText(reason)}`));
      return;
    }
    props.onClose();
  };

  const confirm = async () => {
    if (running.current) return;
    running.current = true;
    setRunError("");
    setPhase("processing");
    try {
      const answer = record(await invoke("execute_safe_uninstall", {
        userCode: props.userCode ?? null, deviceId: props.deviceId ?? null,
        closePositions, cancelOrders, stopRemoteService: stopRemote && Boolean(summary?.remoteServiceActive),
        fromNsisPreflight: fromNsis,
      }));
      if (truthy(answer.devModeNoUninstaller)) setPhase("devmode");
      // Otherwise the uninstaller runs and the program ends: the dialog stays locked.
      else return;
    } catch (reason) {
      setRunError(`❌ ${errorText(reason)}`);
      setPhase("reading");
    }
    running.current = false;
  };

  const processing = phase === "processing";
  const counter = (n: number | undefined) => (loadError ? "?" : n === undefined ? "..." : String(n));
  return (
    <div data-testid="dialog-uninstall">
      <Dialog title={t("uninstall.title")} wide onClose={processing ? undefined : cancel} locked={processing}>
        {!summary && !loadError && <div class="qd-waiting"><Spinner small /> {t("uninstall.reading")}</div>}
        {loadError && <Notice kind="error"><span data-testid="uninstall-load-error">⚠️ {loadError}</span></Notice>}
        {summary && (
          <div class="qd-summary">
            <div data-testid="uninstall-local" class={summary.localCoreActive ? "qd-up" : "qd-muted"}>
              {summary.localCoreActive ? t("uninstall.localActive") : t("uninstall.localIdle")}
            </div>
            {summary.remoteServiceActive && (
              <div data-testid="uninstall-remote" class="qd-up">{t("uninstall.remoteActive", { host: summary.remoteHostType })}</div>
            )}
            {!summary.exchangeVerified && (
              <Notice kind="warn"><span data-testid="uninstall-verify-warning">⚠️ {summary.verificationWarning}</span></Notice>
            )}
          </div>
        )}
        <h3 class="qd-subhead">{t("uninstall.positions")} <span class="num" data-testid="uninstall-positions-count">({counter(summary?.positions.length)})</span></h3>
        {summary && (summary.positions.length ? (
          <table class="qd-table"><tbody>
            {summary.positions.map((p, i) => (
              <tr key={i} data-testid="uninstall-position"><td>{p.symbol}</td><td>{p.side}</td>
                <td class="num">{quantityText(p.qty)}</td><td class="num">{priceText(p.price)}</td></tr>
            ))}
          </tbody></table>
        ) : <div class="qd-muted">{t("uninstall.noPositions")}</div>)}
        <h3 class="qd-subhead">{t("uninstall.orders")} <span class="num" data-testid="uninstall-orders-count">({counter(summary?.openOrders.length)})</span></h3>
        {summary && (summary.openOrders.length ? (
          <table class="qd-table"><tbody>
            {summary.openOrders.map((o, i) => (
              <tr key={i} data-testid="uninstall-order"><td>{o.symbol}</td><td>{o.side}</td>
                <td class="num">{quantityText(o.qty)}</td><td class="num">{priceText(o.price)}</td></tr>
            ))}
          </tbody></table>
        ) : <div class="qd-muted">{t("uninstall.noOrders")}</div>)}
        <div class="qd-options">
          <label><input type="checkbox" data-testid="uninstall-close-positions" checked={closePositions} disabled={processing}
            onChange={(e) => setClosePositions((e.currentTarget as HTMLInputElement).checked)} /> {t("uninstall.optPositions")}</label>
          <label><input type="checkbox" data-testid="uninstall-cancel-orders" checked={cancelOrders} disabled={processing}
            onChange={(e) => setCancelOrders((e.currentTarget as HTMLInputElement).checked)} /> {t("uninstall.optOrders")}</label>
          {summary?.remoteServiceActive && (
            <label><input type="checkbox" data-testid="uninstall-stop-remote" checked={stopRemote} disabled={processing}
              onChange={(e) => setStopRemote((e.currentTarget as HTMLInputElement).checked)} /> {t("uninstall.optRemote")}</label>
          )}
        </div>
        <Notice kind="warn">{t("uninstall.exposureNote")}</Notice>
        {processing && <Notice kind="info"><span data-testid="uninstall-processing"><Spinner small /> {t("uninstall.processing")}</span></Notice>}
        {phase === "devmode" && <Notice kind="info"><span data-testid="uninstall-devmode">{t("uninstall.devMode")}</span></Notice>}
        {runError && <Notice kind="error"><span data-testid="uninstall-error">{runError}</span></Notice>}
        <div class="qd-actions">
          <Button kind="ghost" disabled={processing} data-testid="uninstall-cancel" onClick={cancel}>{t("common.cancel")}</Button>
          <Button kind="danger" disabled={processing || phase === "devmode"} data-testid="uninstall-confirm"
            onClick={() => void confirm()}>{t("uninstall.confirm")}</Button>
        </div>
      </Dialog>
    </div>
  );
}

export type OpenSafeUninstall = (options?: { fromNsisPreflight?: boolean }) => void;

/**
 * Puts the hook the program calls after a second start in uninstall mode on the window; the
 * launcher mounts the dialog from `open`. Returns the function that takes the hook away.
 */
export function installSafeUninstallHook(
  open: (options: { fromNsisPreflight: boolean }) => void,
  target: object = window,
): () => void {
  const holder = target as { openSafeUninstallModal?: OpenSafeUninstall };
  const hook: OpenSafeUninstall = (options) => open({ fromNsisPreflight: options?.fromNsisPreflight === true });
  holder.openSafeUninstallModal = hook;
  return () => {
    if (holder.openSafeUninstallModal === hook) delete holder.openSafeUninstallModal;
  };
}
