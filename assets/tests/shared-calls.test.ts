import { describe, expect, it } from "vitest";
import { sharingReads } from "../src/session/sharedCalls";

describe("shared reads", () => {
  it("identical reads at the same time share one call; others and later ones go through", async () => {
    const calls: string[] = [];
    const release: Array<() => void> = [];
    const invoke = sharingReads(<T,>(name: string, args?: Record<string, unknown>) => {
      calls.push(`${name} ${JSON.stringify(args)}`);
      return new Promise<T>((resolve) => release.push(() => resolve(calls.length as T)));
    }, ["get_futures_orders"]);
    const a = invoke("get_futures_orders", { userCode: "USR1" });
    const b = invoke("get_futures_orders", { userCode: "USR1" });
    const c = invoke("get_futures_orders", { userCode: "USR2" });
    const d = invoke("cancel_futures_order", { orderId: 1 });
    const e = invoke("cancel_futures_order", { orderId: 1 });
    expect(calls).toHaveLength(4);
    release.splice(0).forEach((r) => r());
    expect(await a).toBe(await b);
    await Promise.all([c, d, e]);
    const later = invoke("get_futures_orders", { userCode: "USR1" });
    expect(calls).toHaveLength(5);
    release.splice(0).forEach((r) => r());
    await later;
  });
});
