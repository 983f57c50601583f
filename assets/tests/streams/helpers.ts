// The page double the stream tests share: a state object the tests change, and the traffic
// control built on the fake program.
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { MemoryStorage } from "../memory-storage";
import type { MarketType, PageState } from "../../src/streams/page";
import type { Answer } from "../fake-host";
import { eventLog, fakeProgram } from "../traffic/helpers";

export interface PageFlags {
  hub: boolean;
  coreProxy: boolean;
  signedIn: boolean;
  userCode: string | null;
  keys: boolean;
  paper: boolean;
  marketType: MarketType;
  interval: string | null;
  hidden: boolean;
  script: boolean;
  autoRefresh: boolean;
  startup: boolean;
  mode: string;
}

export function pageDouble(flags: Partial<PageFlags> = {}): PageState & { flags: PageFlags } {
  const f: PageFlags = {
    hub: false, coreProxy: false, signedIn: true, userCode: "USR1001", keys: true, paper: false,
    marketType: "futures", interval: null, hidden: false, script: true, autoRefresh: true, startup: false,
    mode: "LOCAL", ...flags,
  };
  return {
    flags: f,
    isHubView: () => f.hub,
    isCoreProxyActive: () => f.coreProxy,
    isSignedIn: () => f.signedIn,
    userCode: () => f.userCode,
    hasExchangeKeys: () => f.keys,
    isPaperMode: () => f.paper,
    marketType: () => f.marketType,
    selectedInterval: () => f.interval,
    isHidden: () => f.hidden,
    scriptInterfaceReady: () => f.script,
    isAutoRefreshOn: () => f.autoRefresh,
    isStartupRunning: () => f.startup,
    operatingMode: () => f.mode,
  };
}

export const STREAM_ANSWERS: Record<string, Answer> = {
  set_backend_ban_until: { value: null },
  disconnect_binance_websocket: { value: null },
  test_binance_connection: { value: true },
  set_market_type: { value: null },
  connect_binance_websocket: { value: null },
  connect_account_websocket: { value: null },
  stop_account_websocket: { value: null },
  create_binance_listen_key: { value: "listen-key" },
};

export function world(answers: Record<string, Answer> = {}, flags: Partial<PageFlags> = {}) {
  const program = fakeProgram({ ...STREAM_ANSWERS, ...answers });
  const log = eventLog();
  const store = new MemoryStorage();
  const events: Array<{ name: string; detail: unknown }> = [];
  const pageEvent = (name: string, detail?: unknown) => void events.push({ name, detail });
  const page = pageDouble(flags);
  const traffic = createTraffic({ clock: systemClock, bridge: program.bridge, log, random: () => 0.5 });
  return { ...program, log, store, events, pageEvent, page, traffic, clock: systemClock };
}

export function eventsNamed(events: Array<{ name: string; detail: unknown }>, name: string): unknown[] {
  return events.filter((e) => e.name === name).map((e) => e.detail);
}
