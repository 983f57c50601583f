// The streams' hold on the browser page: page events as window events, local storage as the
// store, the page's visibility and network events, and the globals other pieces of the page
// (and the launcher frame) call by name.
import type { Traffic } from "../rules/traffic";
import type { KeyValueStore, PageEvents } from "../rules/traffic/ports";
import type { AccountEventBroker } from "./eventBroker";
import type { Streams } from "./index";
import type { MarketType } from "./page";

declare global {
  interface Window {
    __userExecutionPriorityManager?: Traffic["userPriority"];
    __reconnectAccountWebSocket?: () => Promise<void>;
    __accountWebSocketEventBroker?: AccountEventBroker;
  }
}

export function windowPageEvents(target: Window = window): PageEvents {
  return (name, detail) => void target.dispatchEvent(new CustomEvent(name, { detail }));
}

export function storageStore(storage: Storage): KeyValueStore {
  return {
    getItem: (key) => storage.getItem(key),
    setItem: (key, value) => storage.setItem(key, value),
    removeItem: (key) => storage.removeItem(key),
    keys: () => Array.from({ length: storage.length }, (_v, i) => storage.key(i)).filter((k): k is string => k !== null),
  };
}

/** Hooks the streams to the window; answers the function that undoes it. */
export function installPageHooks(streams: Streams, traffic: Traffic, target: Window = window): () => void {
  const doc = target.document;
  const onVisibility = () => streams.visibilityChanged();
  const onOnline = () => void streams.networkBack();
  const onOffline = () => streams.networkLost();
  const onEnsure = (e: Event) => {
    const symbol = (e as CustomEvent<{ symbol?: unknown }>).detail?.symbol;
    if (typeof symbol === "string") streams.ensureMarketDataSymbol(symbol);
  };
  const onMarketType = (e: Event) => {
    const d = (e as CustomEvent<{ previousType?: MarketType; newType?: MarketType }>).detail;
    if (d?.newType) void streams.marketTypeChanged({ previousType: d.previousType ?? d.newType, newType: d.newType });
  };
  doc.addEventListener("visibilitychange", onVisibility);
  target.addEventListener("online", onOnline);
  target.addEventListener("offline", onOffline);
  target.addEventListener("ensureMarketDataSymbol", onEnsure);
  target.addEventListener("marketTypeChanged", onMarketType);
  target.__userExecutionPriorityManager = traffic.userPriority;
  target.__reconnectAccountWebSocket = () => streams.account.reconnect();
  target.__accountWebSocketEventBroker = streams.broker;
  return () => {
    doc.removeEventListener("visibilitychange", onVisibility);
    target.removeEventListener("online", onOnline);
    target.removeEventListener("offline", onOffline);
    target.removeEventListener("ensureMarketDataSymbol", onEnsure);
    target.removeEventListener("marketTypeChanged", onMarketType);
    delete target.__userExecutionPriorityManager;
    delete target.__reconnectAccountWebSocket;
    delete target.__accountWebSocketEventBroker;
  };
}
