// Window messages between the main interface and the launcher it embeds, and the launcher
// bridge. A message is taken only when it comes from this app's own origin and from this
// window or one of the frames it embeds: any other page (a frame of outside content, an
// opener) can post to us, and these messages start engines and sign users in.
import { isPageLanguage, type PageLanguage } from "./events";

export interface MessageSwitches {
  algoActive?: boolean;
  agingEnabled?: boolean;
  counterEnabled?: boolean;
}

export type PageMessage =
  | ({ type: "SWITCH_TO_DESKTOP" | "SWITCH_TO_DESKTOP_WIDE"; authData?: unknown; deviceId?: string } & MessageSwitches)
  | ({ type: "PWA_STANDBY_MODE" } & MessageSwitches)
  | { type: "SWITCH_TO_LAUNCHER" }
  | { type: "LAUNCHER_USER_AUTHENTICATED"; authData?: unknown; deviceId?: string }
  | ({ type: "START_ENGINE" | "START_LOCAL_ENGINE"; mode?: string; userCode?: string; deviceId?: string } & MessageSwitches)
  | { type: "STOP_LOCAL_ENGINE"; userCode?: string }
  | { type: "HIDE_TO_TRAY" }
  | { type: "LAUNCHER_LANGUAGE_CHANGED"; lang?: string };

export const PAGE_MESSAGE_TYPES = [
  "SWITCH_TO_DESKTOP",
  "SWITCH_TO_DESKTOP_WIDE",
  "PWA_STANDBY_MODE",
  "SWITCH_TO_LAUNCHER",
  "LAUNCHER_USER_AUTHENTICATED",
  "START_ENGINE",
  "START_LOCAL_ENGINE",
  "STOP_LOCAL_ENGINE",
  "HIDE_TO_TRAY",
  "LAUNCHER_LANGUAGE_CHANGED",
] as const;

/** What the page knows about itself to judge a message's sender. */
export interface MessageOrigin {
  /** This page's origin (location.origin). */
  origin: string;
  /** This window and the windows of the frames it embeds. */
  ownWindows(): Iterable<unknown>;
}

/** The message, when it is one of ours from our own origin and window or frames. */
export function acceptPageMessage(
  event: { origin: string; source: unknown; data: unknown },
  own: MessageOrigin,
): PageMessage | undefined {
  // "null" is the origin of sandboxed and data: frames; never ours.
  if (!own.origin || own.origin === "null" || event.origin !== own.origin) return undefined;
  let fromOwn = false;
  for (const w of own.ownWindows()) if (w && w === event.source) fromOwn = true;
  if (!fromOwn) return undefined;
  const data = event.data;
  if (!data || typeof data !== "object") return undefined;
  const type = (data as { type?: unknown }).type;
  if (typeof type !== "string" || !(PAGE_MESSAGE_TYPES as readonly string[]).includes(type)) return undefined;
  return data as PageMessage;
}

/** The origin and windows of a real page: itself and every frame element's window. */
export function documentOrigin(win: Window): MessageOrigin {
  return {
    origin: win.location.origin,
    *ownWindows() {
      yield win;
      for (const frame of Array.from(win.document.querySelectorAll("iframe"))) {
        if (frame.contentWindow) yield frame.contentWindow;
      }
    },
  };
}

/** SET_LANGUAGE to every frame, addressed to our own origin only. */
export function sendLanguageToFrames(frames: Iterable<{ postMessage(m: unknown, origin: string): void }>, lang: PageLanguage, origin: string): void {
  for (const f of frames) {
    try {
      f.postMessage({ type: "SET_LANGUAGE", lang }, origin);
    } catch {
      // A frame that went away meanwhile.
    }
  }
}

// --- the three switches ---------------------------------------------------------------------

export const SWITCH_KEYS = {
  algoActive: ["autoAlgoMode", "auto_algo_mode"],
  agingEnabled: ["isAgingOrderPriceCheckEnabled", "is_aging_order_price_check_enabled"],
  counterEnabled: ["autoOrderEnabled", "auto_order_enabled"],
} as const;

export const SWITCH_MINI_STATE = {
  algoActive: "miniState/settings/autoAlgoMode",
  agingEnabled: "miniState/settings/isAgingOrderPriceCheckEnabled",
  counterEnabled: "miniState/settings/autoOrderEnabled",
} as const;

type SwitchName = keyof typeof SWITCH_KEYS;

/** A message member wins; else a switch is on when either of its two keys is "true". */
export function resolveSwitches(m: MessageSwitches, local: Pick<Storage, "getItem">): Required<MessageSwitches> {
  const one = (name: SwitchName): boolean => {
    const given = m[name];
    if (typeof given === "boolean") return given;
    return SWITCH_KEYS[name].some((k) => local.getItem(k) === "true");
  };
  return { algoActive: one("algoActive"), agingEnabled: one("agingEnabled"), counterEnabled: one("counterEnabled") };
}

// --- the effects ----------------------------------------------------------------------------

/** What handling a message may do; the page's pieces (session, sync, core link) plug in. */
export interface MessageEffects {
  local: Storage;
  session: Storage;
  log(text: string): void;
  /** The page's signed-in user code, if any. */
  desktopUserCode(): string | undefined;
  hasExchangeKeys(): boolean;
  setSwitches(s: Required<MessageSwitches>): void;
  /** Device sync document: write a member, push at once. */
  syncWrite(path: string, value: unknown): void;
  syncPush(): void;
  syncStart(): void;
  preHydrateSession(authData: unknown, deviceId: string | undefined, switches?: Required<MessageSwitches>): Promise<unknown> | void;
  desktopTakesControl(): void;
  showStandby(): void;
  clearEventLog(): void;
  setLanguage(code: PageLanguage): void;
  command(name: "apply_launcher_window_mode" | "hide_to_tray"): Promise<unknown>;
  startLocalService(args: { userCode: string; deviceId: string; isPaper: boolean }): Promise<unknown>;
  stopLocalService(args: { userCode: string }): Promise<unknown>;
  postCoreCommand(body: unknown): Promise<unknown>;
  cloudHeartbeat(status: "RUNNING" | "STOPPED", hostType: string): Promise<unknown>;
  pushOffline(): Promise<unknown>;
  now(): number;
  platform: string;
}

const quiet = (p: Promise<unknown> | void) => {
  if (p && typeof (p as Promise<unknown>).catch === "function") (p as Promise<unknown>).catch(() => {});
};

function userMismatch(m: { userCode?: string }, fx: MessageEffects): boolean {
  const theirs = (m.userCode ?? "").trim();
  const ours = (fx.desktopUserCode() ?? "").trim();
  if (!theirs || !ours || theirs.toUpperCase() === ours.toUpperCase()) return false;
  fx.log(`🛡️ [App] START_ENGINE ignored: message user '${theirs}' does not match desktop user '${ours}'`);
  return true;
}

function applySwitches(m: MessageSwitches, fx: MessageEffects): Required<MessageSwitches> {
  const s = resolveSwitches(m, fx.local);
  fx.setSwitches(s);
  for (const name of Object.keys(SWITCH_KEYS) as SwitchName[]) {
    fx.syncWrite(SWITCH_MINI_STATE[name], s[name]);
  }
  fx.syncPush();
  return s;
}

/** Carries out one accepted message. */
export async function handlePageMessage(m: PageMessage, fx: MessageEffects): Promise<void> {
  switch (m.type) {
    case "SWITCH_TO_DESKTOP":
    case "SWITCH_TO_DESKTOP_WIDE": {
      fx.local.setItem("pwa_controller_active", "false");
      fx.local.setItem("quorvel_active_controller", "DESKTOP");
      fx.desktopTakesControl();
      const s = applySwitches(m, fx);
      await fx.preHydrateSession(m.authData ?? m, m.deviceId, s);
      return;
    }
    case "PWA_STANDBY_MODE":
      applySwitches(m, fx);
      return;
    case "SWITCH_TO_LAUNCHER":
      fx.showStandby();
      fx.local.setItem("pwa_controller_active", "true");
      fx.local.setItem("quorvel_active_controller", "PWA");
      fx.session.setItem("launcher_switch_origin", "manual");
      fx.clearEventLog();
      quiet(fx.command("apply_launcher_window_mode"));
      return;
    case "LAUNCHER_USER_AUTHENTICATED":
      await fx.preHydrateSession(m.authData, m.deviceId);
      return;
    case "START_ENGINE":
    case "START_LOCAL_ENGINE": {
      if (userMismatch(m, fx)) return;
      const mode = m.mode || "LOCAL";
      const userCode = m.userCode || fx.desktopUserCode() || "";
      const deviceId = m.deviceId ?? "";
      fx.local.setItem("quorvel_operating_mode", mode);
      applySwitches(m, fx);
      if (mode === "LOCAL") {
        const isPaper = fx.local.getItem("paper_trading_mode") === "true" && !fx.hasExchangeKeys();
        quiet(fx.startLocalService({ userCode, deviceId, isPaper }));
        quiet(fx.postCoreCommand({ cmd: "SET_PAPER_TRADING", userCode, payload: { isPaperTrading: isPaper, userCode } }));
      }
      quiet(fx.cloudHeartbeat("RUNNING", mode));
      fx.syncStart();
      fx.syncWrite("status", "online");
      fx.syncWrite("operatingMode", mode);
      fx.syncWrite("hostType", mode);
      fx.syncWrite("vdsModeEnabled", mode === "VDS");
      fx.syncWrite("deviceInfo", { platform: fx.platform, lastSeen: fx.now() });
      fx.syncPush();
      return;
    }
    case "STOP_LOCAL_ENGINE": {
      if (userMismatch(m, fx)) return;
      const userCode = m.userCode || fx.desktopUserCode() || "";
      quiet(fx.stopLocalService({ userCode }));
      quiet(fx.pushOffline());
      quiet(fx.cloudHeartbeat("STOPPED", fx.local.getItem("quorvel_operating_mode") || "LOCAL"));
      fx.syncWrite("status", "offline");
      return;
    }
    case "HIDE_TO_TRAY":
      quiet(fx.command("hide_to_tray"));
      return;
    case "LAUNCHER_LANGUAGE_CHANGED":
      if (isPageLanguage(m.lang)) fx.setLanguage(m.lang);
      return;
  }
}

// --- the launcher bridge --------------------------------------------------------------------

export interface LauncherBridge {
  preHydrateSession(authData: unknown, deviceId?: unknown): Promise<unknown>;
  executeInitializationStep(mode: string, step: number, userCode?: string, deviceId?: string): Promise<string>;
}

declare global {
  interface Window {
    __LAUNCHER_BRIDGE__?: LauncherBridge;
  }
}

/** Sets window.__LAUNCHER_BRIDGE__ while the page is mounted; the returned function removes it. */
export function installLauncherBridge(win: { __LAUNCHER_BRIDGE__?: LauncherBridge }, bridge: LauncherBridge): () => void {
  win.__LAUNCHER_BRIDGE__ = bridge;
  return () => {
    if (win.__LAUNCHER_BRIDGE__ === bridge) delete win.__LAUNCHER_BRIDGE__;
  };
}

/**
 * Listens to window messages: only accepted ones (our origin, our window or frames, a known
 * type) are carried out; a failure of one is logged and does not stop the next.
 */
export function listenPageMessages(
  win: Pick<Window, "addEventListener" | "removeEventListener">,
  own: MessageOrigin,
  fx: MessageEffects,
): () => void {
  const onMessage = (e: Event) => {
    const m = acceptPageMessage(e as MessageEvent, own);
    if (!m) return;
    handlePageMessage(m, fx).catch((reason) => fx.log(`[App] ${m.type} failed: ${String((reason as Error)?.message ?? reason)}`));
  };
  win.addEventListener("message", onMessage);
  return () => win.removeEventListener("message", onMessage);
}
