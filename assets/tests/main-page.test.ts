// @vitest-environment happy-dom
// The main page as the launcher leaves it: the hand-over keys in storage and the program's
// bridge injected; the page takes the session over and shows the core's orders and positions.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import { FakeHost } from "./fake-host";

// lightweight-charts needs a real canvas; happy-dom has none.
vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

const ORDERS = [
  { orderId: 101, symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "60000", origQty: "0.01", time: 1, status: "NEW" },
  { orderId: 102, symbol: "BTCUSDT", side: "SELL", type: "LIMIT", price: "64000", origQty: "0.01", time: 2, status: "NEW" },
  { orderId: 103, symbol: "ETHUSDT", side: "BUY", type: "LIMIT", price: "3000", origQty: "0.5", time: 3, status: "NEW" },
];
const POSITIONS = [
  { symbol: "BTCUSDT", long_qty: 0.02, short_qty: 0, long_entry_price: 61000, short_entry_price: 0, mark_price: 61500,
    long_unrealized_pnl: 10, short_unrealized_pnl: 0, leverage: 10, liquidation_price: 0 },
];

let host: FakeHost;
const fetched: string[] = [];

function q(testid: string) {
  return [...document.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
}

async function run(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

// Loading the whole entry (every module transformed) is slow on a busy machine.
const ENTRY_LOAD_LIMIT_MS = 60_000;

beforeAll(async () => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="root"></div>';
  vi.stubGlobal("fetch", async (url: string) => { fetched.push(String(url)); throw new Error("offline in this test"); });
  // The build's cloud address (a stored one counts only on the vendor's own hosts).
  window.__API_URL__ = "https://cloud.test";
  sessionStorage.setItem("quorvel_launcher_authorized", "true");
  sessionStorage.setItem("quorvel_launcher_auth_data", JSON.stringify({ user: { user_code: "usr1", user_name: "Ada" }, token: "tok" }));
  localStorage.setItem("last_user_code", "USR1");
  localStorage.setItem("quorvel_device_id", "AB12CD");
  host = new FakeHost({
    ui_heartbeat: { value: null },
    get_platform: { value: "linux" },
    is_window_maximized: { value: true },
    disable_window_close_button: { value: null },
    load_user_settings: { reject: "cloud unreachable" },
    load_user_api_credentials: { value: { apiKey: "k" } },
    load_quor_assets_proxy: { value: { assets: { checked: ["BTCUSDT", "ETHUSDT"], nonchecked: [], traded: [] } } },
    get_all_grid_sessions: { value: [] },
    connect_binance_websocket: { value: "WebSocket connected successfully" },
    get_futures_account_balance_summary: { value: { total_margin_balance: 5000, available_balance: 4000, total_unrealized_profit: 10 } },
    get_futures_orders: { value: ORDERS },
    get_futures_positions: { value: POSITIONS },
    get_merged_user_trades: { value: [] },
    get_binance_klines: { value: [{ openTime: 0, open: 1, high: 2, low: 0.5, close: 1.5, volume: 1 }] },
    update_user_login_status_in_database: { value: "ok" },
    get_app_version: { value: "12.1.4" },
    get_machine_id: { value: "M1" },
    check_user_active_session: { value: { isActive: true, machineId: "M1" } },
    set_backend_ban_until: { value: null },
    set_market_type: { value: null },
    disconnect_binance_websocket: { value: null },
    test_binance_connection: { value: true },
    connect_account_websocket: { value: null },
    create_binance_listen_key: { value: "listen-key" },
  });
  (window as unknown as { quorvel: FakeHost }).quorvel = host;
  await import("../src/main");
  // The open-orders read weighs more than one 2.5 s window holds: the budget lets it go once
  // the window is empty.
  await run(2600);
}, ENTRY_LOAD_LIMIT_MS);

afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the main page after the launcher's hand-over", () => {
  it("takes over the session and shows the core's open orders and positions", async () => {
    expect(q("view-desk")).toHaveLength(1);
    expect(q("order-row").map((r) => r.dataset.orderId).sort()).toEqual(["101", "102", "103"]);
    q("tab-positions")[0]!.click();
    await run(0);
    expect(q("position-row")).toHaveLength(POSITIONS.length);
    expect(q("total-balance")[0]!.textContent).toContain("$5,000.00");
  });

  it("asked the program as the launcher's user", () => {
    const args = (name: string) => host.calls.find((c) => c.name === name)?.args;
    expect(args("get_futures_orders")).toMatchObject({ userCode: "USR1" });
    expect(args("update_user_login_status_in_database")).toMatchObject({ userCode: "USR1", isActive: true, deviceId: "AB12CD" });
    expect(args("connect_binance_websocket")).toMatchObject({ symbols: expect.arrayContaining(["BTCUSDT", "ETHUSDT"]) });
    expect(host.calls.filter((c) => c.name === "ui_heartbeat").length).toBeGreaterThan(0);
  });

  it("sets the launcher bridge and raises app-ready after 3 s", async () => {
    expect(typeof window.__LAUNCHER_BRIDGE__?.executeInitializationStep).toBe("function");
    await run(3000);
    expect(window.__appReady).toBe(true);
    expect(await window.__LAUNCHER_BRIDGE__!.executeInitializationStep("LOCAL", 6)).toBe("OK");
  });

  it("a kline event for the chart's symbol reaches the chart", async () => {
    expect(q("chart")).toHaveLength(1);
    host.deliver("market-ticker", { symbol: "BTCUSDT", price: 61000, priceChangePercent: 1 });
    await run(50);
    expect(document.body.textContent).toContain("61,000.00");
  });

  it("draws the loaded candles", () => {
    expect(FakeChart.made.at(-1)!.candles).toHaveLength(1);
    expect(q("chart")[0]!.dataset.candles).toBe("1");
  });

  it("asks the cloud for the version and the settings, and the core only as a fallback", () => {
    expect(fetched).toContain("https://cloud.test/api/app/check-version?currentVersion=12.1.4");
    expect(fetched).toContain("https://cloud.test/api/user?op=quorvel-settings&userCode=USR1&deviceId=AB12CD");
    expect(fetched).toContain("http://127.0.0.1:8765/api/user-settings");
  });

  it.each([
    ["another page's change to one of the four codes is taken over", "TR", "Çıkış yap"],
    ["a value that is none of the four is not", "xx", "Çıkış yap"],
    ["back to English", "EN", "Sign out"],
  ])("the storage event for quorvel_lang: %s", async (_name, value, shown) => {
    window.dispatchEvent(new StorageEvent("storage", { key: "quorvel_lang", newValue: value, storageArea: localStorage }));
    await run(0);
    expect(q("sign-out")[0]!.textContent).toBe(shown);
  });

  it.each([
    ["the page event", () => window.dispatchEvent(new CustomEvent("quorvel:language-changed", { detail: { language: "RU" } })), "RU"],
    ["the program's event", () => host.deliver("quorvel:language-changed", { language: "EN" }), "EN"],
  ])("a language announced by %s is shown", async (_name, announce, code) => {
    announce();
    await run(0);
    expect(q("sign-out")[0]!.textContent).toBe(code === "RU" ? "Выйти" : "Sign out");
  });

  it("the desk's language control has the chart print its price scale anew in that language", async () => {
    const chart = FakeChart.made.at(-1)!;
    const before = chart.languages;
    const select = q("desk-language")[0] as HTMLSelectElement;
    select.value = "tr";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await run(0);
    expect(q("sign-out")[0]!.textContent).toBe("Çıkış yap");
    expect(chart.languages).toBeGreaterThan(before);
    select.value = "en";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await run(0);
  });

  it("checks the session take-over after 10 s", async () => {
    await run(10_000);
    expect(host.calls.some((c) => c.name === "check_user_active_session")).toBe(true);
  });
});

describe("leaving for the launcher", () => {
  it("the page event switchToLauncher clears the controller keys and asks for the launcher window", async () => {
    localStorage.setItem("pwa_controller_active", "true");
    sessionStorage.setItem("quorvel_view_mode", "MANAGEMENT_HUB");
    host.answers.apply_launcher_window_mode = { value: null };
    const replaced: string[] = [];
    const replace = vi.spyOn(window.location, "replace").mockImplementation((url: string | URL) => { replaced.push(String(url)); });
    window.dispatchEvent(new Event("switchToLauncher"));
    await run(0);
    expect(localStorage.getItem("pwa_controller_active")).toBeNull();
    expect(sessionStorage.getItem("launcher_switch_origin")).toBe("manual");
    expect(host.calls.some((c) => c.name === "apply_launcher_window_mode")).toBe(true);
    expect(replaced).toEqual(["launcher.html?step=3&from=management_hub"]);
    replace.mockRestore();
  });
});

describe("signing out from the desk", () => {
  it("reports the logout, stops the streams, marks it voluntary and opens the launcher", async () => {
    for (const name of ["stop_account_websocket", "disconnect_binance_websocket"]) host.answers[name] = { value: null };
    const replaced: string[] = [];
    const replace = vi.spyOn(window.location, "replace").mockImplementation((url: string | URL) => { replaced.push(String(url)); });
    const before = host.calls.length;
    q("sign-out")[0]!.click();
    await run(0);
    const names = host.calls.slice(before).map((c) => c.name);
    expect(names).toEqual(expect.arrayContaining([
      "update_user_login_status_in_database", "stop_account_websocket", "disconnect_binance_websocket", "apply_launcher_window_mode",
    ]));
    expect(host.calls.slice(before).find((c) => c.name === "update_user_login_status_in_database")?.args)
      .toMatchObject({ userCode: "USR1", isActive: false });
    expect(sessionStorage.getItem("quorvel_voluntary_logout")).toBe("true");
    expect(replaced).toEqual(["launcher.html"]);
    replace.mockRestore();
  });
});
