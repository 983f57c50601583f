// A last look before the bot pauses or the service ends while positions are open: without the
// bot nobody manages them.
import { useState } from "preact/hooks";
import { Button, Dialog, Notice } from "../../ui";
import { closeAllPositions, type OpenPosition } from "./environment";
import type { LauncherPorts, Platform } from "./shared";
import { t } from "./texts";
import "./dialogs.css";

export type StopAction = "pause" | "stop";

export interface OpenPositionsProps {
  onClose: () => void;
  ports: LauncherPorts;
  action: StopAction;
  /** Found by `findOpenPositions` before the dialog opens; the dialog opens only when there are some. */
  positions: OpenPosition[];
  host: Platform;
  userCode: string;
  deviceId: string | null;
  /** Carries on with the pause or the stop. */
  onProceed: () => void;
}

function amount(n: number, digits = 6): string {
  return Number.isFinite(n) && n !== 0 ? String(Number(n.toFixed(digits))) : "-";
}

export function OpenPositionsDialog(props: OpenPositionsProps) {
  const [closing, setClosing] = useState(false);
  const pause = props.action === "pause";

  const closeFirst = async () => {
    setClosing(true);
    await closeAllPositions(props.ports, props.host, props.userCode, props.deviceId);
    props.onClose();
    props.onProceed();
  };

  const anyway = () => {
    props.onClose();
    props.onProceed();
  };

  return (
    <div data-testid="dialog-open-positions">
      <Dialog title={pause ? t("positions.titlePause") : t("positions.titleStop")} wide
        onClose={closing ? undefined : props.onClose} locked={closing}>
        <Notice kind="warn">{pause ? t("positions.riskPause") : t("positions.riskStop")}</Notice>
        <h3 class="qd-subhead" data-testid="positions-count">{t("positions.detected", { n: props.positions.length })}</h3>
        <table class="qd-table">
          <thead>
            <tr>
              <th>{t("positions.asset")}</th><th>{t("positions.side")}</th>
              <th class="num">{t("positions.amount")}</th><th class="num">{t("positions.entry")}</th>
              <th class="num">{t("positions.liquidation")}</th>
            </tr>
          </thead>
          <tbody>
            {props.positions.map((p, i) => (
              <tr key={i} data-testid="positions-row">
                <td>{p.symbol}</td>
                <td class={p.side === "SHORT" ? "qd-down" : "qd-up"}>{p.side}</td>
                <td class="num">{amount(p.quantity)}</td>
                <td class="num">{amount(p.entryPrice, 4)}</td>
                <td class="num">{amount(p.liquidationPrice, 4)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <div class="qd-actions">
          <Button kind="ghost" disabled={closing} data-testid="positions-cancel" onClick={props.onClose}>{t("positions.cancel")}</Button>
          <Button disabled={closing} data-testid="positions-anyway" onClick={anyway}>
            {pause ? t("positions.anywayPause") : t("positions.anywayStop")}
          </Button>
          <Button kind="danger" disabled={closing} data-testid="positions-close" onClick={() => void closeFirst()}>
            {closing ? t("positions.closing") : pause ? t("positions.closePause") : t("positions.closeStop")}
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
