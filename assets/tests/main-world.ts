// The main page as the launcher leaves it, for the tests that go through the page's entry: the
// hand-over keys in storage, the program's bridge stand-in answering, fetch offline.
import { vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import { FakeHost, type Answer } from "./fake-host";

export const MAIN_ANSWERS: Record<string, Answer> = {
  ui_heartbeat: { value: null }, get_platform: { value: "linux" }, is_window_maximized: { value: true },
  disable_window_close_button: { value: null }, load_user_settings: { reject: "cloud unreachable" },
  load_user_api_credentials: { value: { apiKey: "k" } },
  load_quor_assets_proxy: { value: { assets: { checked: ["BTCUSDT"], nonchecked: [], traded: [] } } },
  get_all_grid_sessions: { value: [] },
  get_futures_account_balance_summary: { value: { total_margin_balance: 5000, available_balance: 4000 } },
  get_futures_orders: { value: [] }, get_futures_positions: { value: [] }, get_merged_user_trades: { value: [] },
  get_binance_klines: { value: [{ openTime: Date.UTC(2026, 11, 18, 8, 45), open: 60000, high: 60100, low: 59900, close: 60050, volume: 1 }] },
  update_user_login_status_in_database: { value: "ok" }, get_app_version: { value: "12.1.4" }, get_machine_id: { value: "M1" },
  check_user_active_session: { value: { isActive: true, machineId: "M1" } },
  set_backend_ban_until: { value: null }, set_market_type: { value: null }, disconnect_binance_websocket: { value: null },
  test_binance_connection: { value: true }, connect_binance_websocket: { value: null },
  connect_account_websocket: { value: null }, create_binance_listen_key: { value: "listen-key" },
  check_core_status: { value: { status: "offline" } }, get_core_ipc_secret: { value: "s" },
  hide_to_tray: { value: null }, stop_account_websocket: { value: null },
};

/** Opens the page's entry on fake timers; `before` adjusts storage first. */
export async function openMainPage(answers: Record<string, Answer> = {}, before: () => void = () => undefined): Promise<FakeHost> {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 11, 18, 9, 0, 0));
  document.body.innerHTML = '<div id="root"></div>';
  vi.stubGlobal("fetch", async () => { throw new Error("offline in this test"); });
  sessionStorage.setItem("quorvel_launcher_authorized", "true");
  sessionStorage.setItem("quorvel_launcher_auth_data", JSON.stringify({ user: { user_code: "usr1", user_name: "Ada" }, token: "tok" }));
  localStorage.setItem("last_user_code", "USR1");
  localStorage.setItem("quorvel_device_id", "AB12CD");
  before();
  const host = new FakeHost({ ...MAIN_ANSWERS, ...answers });
  (window as unknown as { quorvel: FakeHost }).quorvel = host;
  await import("../src/main");
  await vi.advanceTimersByTimeAsync(3000);
  return host;
}

export const q = (id: string) => [...document.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];

export { FakeChart };
