// The desk's own order controls: modify (cancel, confirm, re-post once), cancel, and close a
// position. Each action reports where it ended; an outcome that is not known is said as such,
// never as a failure, so the user looks before trying again.
import { signal, type Signal } from "@preact/signals";
import { useState } from "preact/hooks";
import { Button, Dialog, Field, Notice, Spinner } from "../../ui";
import type { OpenOrder, Position } from "./data";
import { t } from "./texts";

/** Where an action ended. "unknown": the program may still carry it out. */
export type OrderOutcome =
  | { outcome: "done"; text: string }
  | { outcome: "failed"; text: string }
  | { outcome: "unknown"; text: string };

/** What the desk's order controls call. */
export interface DeskOrderActions {
  modifyOrder(order: OpenOrder, price: number, quantity: number): Promise<OrderOutcome>;
  cancelOrder(order: OpenOrder): Promise<OrderOutcome>;
  closePosition(position: Position): Promise<OrderOutcome>;
}

type Shown = { state: "working"; what: string } | OrderOutcome;

/**
 * The longest an action keeps the controls: past the order modules' own limits (a modify's
 * cancel, confirmation, create and look-up). An action still running then is said unknown.
 */
export const ACTION_LIMIT_MS = 90_000;

export interface ControlsTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageTimers: ControlsTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof globalThis.setTimeout>),
};

/** The desk's order controls: one action at a time, its outcome shown until the next. */
export class OrderControls {
  readonly shown: Signal<Shown | null> = signal(null);
  readonly editing: Signal<OpenOrder | null> = signal(null);
  readonly busy = signal(false);
  private current = 0;

  constructor(readonly actions: DeskOrderActions, private readonly timers: ControlsTimers = pageTimers) {}

  private run(what: string, action: () => Promise<OrderOutcome>): Promise<OrderOutcome | null> {
    if (this.busy.value) return Promise.resolve(null);
    const id = ++this.current;
    this.busy.value = true;
    this.shown.value = { state: "working", what };
    return new Promise((done) => {
      let answered = false;
      const timer = this.timers.setTimeout(() => {
        if (answered) return;
        answered = true;
        this.busy.value = false;
        const out: OrderOutcome = { outcome: "unknown", text: `${what}: no answer within ${ACTION_LIMIT_MS / 1000} s` };
        this.shown.value = out;
        done(out);
      }, ACTION_LIMIT_MS);
      void action()
        .catch((reason: unknown): OrderOutcome => ({ outcome: "failed", text: reason instanceof Error ? reason.message : String(reason) }))
        .then((out) => {
          this.timers.clearTimeout(timer);
          // A late answer still tells what happened, unless another action has started since.
          if (id === this.current) this.shown.value = out;
          if (answered) return;
          answered = true;
          this.busy.value = false;
          done(out);
        });
    });
  }

  modify(order: OpenOrder, price: number, quantity: number) {
    this.editing.value = null;
    return this.run(`${t("order_modify")} ${order.symbol}`, () => this.actions.modifyOrder(order, price, quantity));
  }

  cancel(order: OpenOrder) {
    return this.run(`${t("order_cancel")} ${order.symbol}`, () => this.actions.cancelOrder(order));
  }

  close(position: Position) {
    return this.run(`${t("position_close")} ${position.symbol}`, () => this.actions.closePosition(position));
  }
}

export function OrderOutcomeNotice({ controls }: { controls: OrderControls }) {
  const s = controls.shown.value;
  if (!s) return null;
  if ("state" in s) {
    return (
      <div class="desk-outcome" data-testid="order-outcome" data-outcome="working">
        <Notice kind="info"><Spinner small /> {t("outcome_working", { what: s.what })}</Notice>
      </div>
    );
  }
  const kind = s.outcome === "done" ? "ok" : s.outcome === "unknown" ? "warn" : "error";
  const key = s.outcome === "done" ? "outcome_done" : s.outcome === "unknown" ? "outcome_unknown" : "outcome_failed";
  return (
    <div class="desk-outcome" data-testid="order-outcome" data-outcome={s.outcome}>
      <Notice kind={kind} action={<Button kind="ghost" onClick={() => { controls.shown.value = null; }}>×</Button>}>
        {t(key, { text: s.text })}
      </Notice>
    </div>
  );
}

export function OrderRowActions({ controls, order }: { controls: OrderControls; order: OpenOrder }) {
  const busy = controls.busy.value;
  return (
    <td class="desk-actions">
      <Button kind="ghost" data-testid="order-modify" disabled={busy} onClick={() => { controls.editing.value = order; }}>
        {t("order_modify")}
      </Button>
      <Button kind="ghost" data-testid="order-cancel" disabled={busy} onClick={() => void controls.cancel(order)}>
        {t("order_cancel")}
      </Button>
    </td>
  );
}

export function PositionRowActions({ controls, position }: { controls: OrderControls; position: Position }) {
  return (
    <td class="desk-actions">
      <Button kind="ghost" data-testid="position-close" disabled={controls.busy.value || position.quantity === 0}
        onClick={() => void controls.close(position)}>
        {t("position_close")}
      </Button>
    </td>
  );
}

function positive(text: string): number | null {
  const n = Number(text.trim().replace(",", "."));
  return text.trim() !== "" && Number.isFinite(n) && n > 0 ? n : null;
}

export function ModifyOrderDialog({ controls }: { controls: OrderControls }) {
  const order = controls.editing.value;
  if (!order) return null;
  return <ModifyForm key={order.orderId} controls={controls} order={order} />;
}

function ModifyForm({ controls, order }: { controls: OrderControls; order: OpenOrder }) {
  const [price, setPrice] = useState(String(order.price));
  const [quantity, setQuantity] = useState(String(order.quantity));
  const [error, setError] = useState<string | undefined>();
  const submit = (e?: Event) => {
    e?.preventDefault();
    const p = positive(price);
    const q = positive(quantity);
    if (p === null || q === null) {
      setError(t("modify_invalid"));
      return;
    }
    void controls.modify(order, p, q);
  };
  return (
    <Dialog title={t("modify_title", { symbol: order.symbol, side: order.side })} onClose={() => { controls.editing.value = null; }}
      actions={<Button kind="primary" data-testid="order-modify-submit" disabled={controls.busy.value} onClick={() => submit()}>
        {t("modify_submit")}</Button>}>
      <form class="desk-modify" onSubmit={submit}>
        <Field label={t("modify_price")} error={error}>
          <input class="num" inputMode="decimal" data-testid="order-modify-price" value={price}
            onInput={(e) => setPrice((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label={t("modify_quantity")} hint={t("modify_hint")}>
          <input class="num" inputMode="decimal" data-testid="order-modify-quantity" value={quantity}
            onInput={(e) => setQuantity((e.target as HTMLInputElement).value)} />
        </Field>
      </form>
    </Dialog>
  );
}
