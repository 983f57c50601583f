// @vitest-environment happy-dom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { AUTO_RELOAD_DELAY_MS, ErrorBoundary } from "../src/session/ErrorBoundary";
import { RECOVERY_TITLE } from "../src/session/recovery";
import { MemoryStorage } from "./memory-storage";
import { viewRootEach } from "./view-root";

let root: HTMLElement;
let reloads = 0;
let failWith: unknown = null;

function View() {
  if (failWith !== null) {
    const error = failWith;
    failWith = null;                 // the retry renders cleanly
    throw error;
  }
  return h("p", { "data-testid": "content" }, "desk");
}

async function mount(local: MemoryStorage, session: MemoryStorage) {
  await act(() => {
    render(h(ErrorBoundary, { local, session, reload: () => { reloads++; } }, h(View, null)), root);
  });
}

viewRootEach((fresh) => {
  root = fresh;
  reloads = 0;
});

describe("the error boundary", () => {
  it("a storage-quota error purges the caches and the views go on", async () => {
    const local = new MemoryStorage({ klines_BTCUSDT_1m: "x", quorvel_lang: "EN" });
    failWith = Object.assign(new Error("The quota has been exceeded."), { name: "QuotaExceededError" });
    await mount(local, new MemoryStorage());
    expect(root.querySelector('[data-testid="content"]')).not.toBeNull();
    expect(root.querySelector('[data-testid="view-recovery"]')).toBeNull();
    expect(local.keys()).toEqual(["quorvel_lang"]);
  });

  it("another error shows the recovery view; the first of a session purges and reloads once", async () => {
    const local = new MemoryStorage({ tooltip_cached_data: "x" });
    const session = new MemoryStorage();
    failWith = new TypeError("positions is undefined");
    await mount(local, session);
    const view = root.querySelector('[data-testid="view-recovery"]')!;
    expect(view.querySelector("h1")!.textContent).toBe(RECOVERY_TITLE);
    expect(view.textContent).toContain("positions is undefined");
    expect(session.getItem("eb_auto_purged")).toBe("true");
    expect(local.keys()).toEqual([]);
    await act(async () => { await vi.advanceTimersByTimeAsync(AUTO_RELOAD_DELAY_MS); });
    expect(reloads).toBe(1);
  });

  it("later errors of the session wait for the user: retry shows the views again", async () => {
    const session = new MemoryStorage({ eb_auto_purged: "true" });
    failWith = new Error("boom");
    await mount(new MemoryStorage(), session);
    await act(async () => { await vi.advanceTimersByTimeAsync(AUTO_RELOAD_DELAY_MS); });
    expect(reloads).toBe(0);
    await act(() => { [...root.querySelectorAll("button")][0]!.click(); });
    expect(root.querySelector('[data-testid="content"]')).not.toBeNull();
    failWith = new Error("again");
    await mount(new MemoryStorage(), session);
    await act(() => { [...root.querySelectorAll("button")][1]!.click(); });
    expect(session.getItem("eb_auto_purged")).toBeNull();
    expect(reloads).toBe(1);
  });
});
