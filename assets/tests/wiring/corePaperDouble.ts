// The local core's paper account as its routes show it to the page: the read routes the desk
// uses and the commands of its command route, each carried out a moment after the route
// answered (the core runs them as jobs). Market orders fill at the double's price, limits rest.

type Doc = Record<string, unknown>;

interface Position {
  symbol: string;
  long_qty: number;
  short_qty: number;
  long_entry_price: number;
  short_entry_price: number;
}

export class CorePaperDouble {
  /** Whether the core says it trades paper (its /api/status). */
  paper = true;
  prices: Record<string, number> = { BTCUSDT: 30_000, ETHUSDT: 2_000 };
  orders: Doc[] = [];
  positions: Position[] = [];
  trades: Doc[] = [];
  /** Every command posted, in order. */
  posts: Array<{ cmd: string; payload: Doc }> = [];
  private nextId = 500_001;

  constructor(private readonly later: (fn: () => void) => void) {}

  get(path: string): unknown {
    const [route, query = ""] = path.split("?");
    switch (route) {
      case "/api/status": return { status: "online", isPaperTrading: this.paper };
      case "/api/orders": return this.orders.map((o) => ({ ...o }));
      case "/api/positions": return this.positions.map((p) => ({ ...p, mark_price: 0, leverage: 10 }));
      case "/api/balance": return { total_margin_balance: 1000, available_balance: 1000, total_unrealized_profit: 0 };
      case "/api/refresh-executed-orders": {
        const symbol = new URLSearchParams(query).get("symbol") ?? "";
        return { success: true, executedOrders: { [symbol]: this.trades.filter((t) => t.symbol === symbol) } };
      }
      default: throw new Error(`core ${route}: no such route here`);
    }
  }

  post(body: { cmd: string; payload: Doc }): unknown {
    this.posts.push(body);
    const p = body.payload;
    this.later(() => this.run(body.cmd, p));
    return { command: body.cmd, status: "executed" };
  }

  commands(): string[] {
    return this.posts.map((p) => p.cmd);
  }

  private position(symbol: string): Position {
    let held = this.positions.find((x) => x.symbol === symbol);
    if (!held) {
      held = { symbol, long_qty: 0, short_qty: 0, long_entry_price: 0, short_entry_price: 0 };
      this.positions.push(held);
    }
    return held;
  }

  /** A fill at a price: a buy closes the short first, then adds to the long (a sell the other way). */
  fill(symbol: string, side: string, quantity: number, price: number, clientOrderId: string): void {
    const held = this.position(symbol);
    const [into, against] = side === "BUY" ? (["long", "short"] as const) : (["short", "long"] as const);
    const closed = Math.min(held[`${against}_qty`], quantity);
    held[`${against}_qty`] -= closed;
    const left = quantity - closed;
    if (left > 0) {
      const qty = held[`${into}_qty`];
      held[`${into}_entry_price`] = (held[`${into}_entry_price`] * qty + price * left) / (qty + left);
      held[`${into}_qty`] = qty + left;
    }
    this.positions = this.positions.filter((x) => x.long_qty > 0 || x.short_qty > 0);
    const id = this.nextId++;
    this.trades.push({ symbol, order_id: id, side, quantity, price, quote_qty: price * quantity, commission: 0, time: id, is_buyer: side === "BUY", is_maker: false, clientOrderId });
  }

  private rest(symbol: string, side: string, quantity: number, price: number, clientOrderId: string, positionSide?: unknown): void {
    this.orders.push({
      orderId: this.nextId++, symbol, side, type: "LIMIT", price: String(price), origQty: String(quantity), executedQty: "0", status: "NEW",
      clientOrderId, ...(positionSide ? { positionSide } : {}), time: 1,
    });
  }

  private run(cmd: string, p: Doc): void {
    if (!this.paper) return;
    if (cmd === "createOrder") {
      this.rest(String(p.symbol), String(p.side), Number(p.quantity), Number(p.price), `quor_man_${this.nextId}`);
    } else if (cmd === "batchClosePositions") {
      for (const item of (p.items as Doc[]) ?? []) {
        const symbol = String(item.symbol);
        const market = String(item.orderType ?? "").toUpperCase() === "MARKET";
        if (market) this.fill(symbol, String(item.side), Number(item.quantity), this.prices[symbol]!, String(item.clientOrderId));
        else this.rest(symbol, String(item.side), Number(item.quantity), Number(item.price), String(item.clientOrderId), item.positionSide);
      }
    } else if (cmd === "cancelOrder" || cmd === "batchCancelOrders") {
      const ids = new Set(cmd === "cancelOrder" ? [String(p.orderId)] : ((p.orders as Doc[]) ?? []).map((o) => String(o.orderId)));
      this.orders = this.orders.filter((o) => !ids.has(String(o.orderId)));
    } else if (cmd === "closePosition") {
      const symbol = String(p.symbol);
      this.fill(symbol, p.side === "LONG" ? "SELL" : "BUY", Number(p.quantity), this.prices[symbol]!, `quor_close_${this.nextId}`);
    } else if (cmd === "panicAction") {
      const side = p.side === undefined ? undefined : String(p.side);
      const leg = (w: unknown) => (w === "BUY" || w === "LONG" ? "LONG" : w === "SELL" || w === "SHORT" ? "SHORT" : undefined);
      if (p.actionType === "orders") this.orders = this.orders.filter((o) => side !== undefined && leg(o.side) !== leg(side));
      else {
        for (const held of [...this.positions]) {
          if (held.long_qty > 0 && (!side || leg(side) === "LONG")) this.fill(held.symbol, "SELL", held.long_qty, this.prices[held.symbol]!, "quor_close_panic");
          if (held.short_qty > 0 && (!side || leg(side) === "SHORT")) this.fill(held.symbol, "BUY", held.short_qty, this.prices[held.symbol]!, "quor_close_panic");
        }
      }
    }
  }
}
