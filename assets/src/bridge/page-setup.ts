// What the main page installs once, before its screens mount: storage protection over
// QuorvelDB, the request wrapper, the heartbeats and the lag check. The session pieces (who is
// signed in, which device) are read through the getters the page passes in.
import { call } from "./call";
import { CloudRoutes } from "./cloud-routes";
import { AUTO_REFRESH_CHARTS_EVENT, intervalTicker, startAppHeartbeat, startCloudHeartbeat, startLagCheck, workerTicker, type TickSource } from "./heartbeat";
import { installRequestWrapper } from "./request-wrapper";
import { heavyStoreOf, migrateHeavyItems, openQuorvelDB, type QuorvelDB } from "../storage/db";
import { installStorageProtection, type InstalledProtection } from "../storage/protection";
import { readOperatingMode } from "../storage/identity";

export interface MainPageDeps {
  /** The built-in cloud base address (credentials go only there). */
  cloudBase: string;
  userCode(): string | undefined;
  token(): string | undefined;
  deviceId(): string | undefined;
  isManagementHub(): boolean;
  /** Device secrets held for this session (from the sign-in or ensureDeviceId). */
  sessionSecrets: Map<string, string>;
  warn(text: string): void;
  now?(): number;
  ticker?: TickSource;
  openDb?(): Promise<QuorvelDB>;
}

export interface MainPage {
  storage: InstalledProtection;
  db: Promise<QuorvelDB>;
  /** Settles when the one-time move of heavy caches has ended (done or failed). */
  migrated: Promise<void>;
  cloud: CloudRoutes;
  stop(): void;
}

export function installMainPage(win: Window, deps: MainPageDeps): MainPage {
  const now = deps.now ?? (() => Date.now());
  const ticker = deps.ticker ?? workerTicker(win as never, intervalTicker(win as never));
  const source = { quorvel: win.quorvel };
  const db = (deps.openDb ?? openQuorvelDB)();
  db.catch((e) => deps.warn(`storage: QuorvelDB did not open: ${String((e as Error)?.message ?? e)}`));

  const storage = installStorageProtection(win as never, {
    heavy: heavyStoreOf(db),
    userCode: deps.userCode,
    now,
    warn: deps.warn,
    every: (ms, fn) => ticker(ms, fn),
  });
  const migrated = db
    .then((d) => migrateHeavyItems(d, win.localStorage, deps.userCode(), now()))
    .then(
      () => undefined,
      (e) => deps.warn(`storage: moving caches into QuorvelDB failed: ${String((e as Error)?.message ?? e)}`),
    );

  installRequestWrapper(win, {
    cloudBase: deps.cloudBase,
    token: deps.token,
    sessionDeviceId: deps.deviceId,
    deviceSecret: async (id) => {
      const held = deps.sessionSecrets.get(id);
      if (held) return held;
      try {
        const sealed = await call("get_device_secret_cmd", { deviceId: id }, source);
        if (typeof sealed === "string" && sealed) {
          deps.sessionSecrets.set(id, sealed);
          return sealed;
        }
      } catch {
        // No sealed secret for this device: the request goes without one.
      }
      return undefined;
    },
    coreSecret: () => call("get_core_ipc_secret", undefined, source),
  });

  const cloud = new CloudRoutes({
    fetch: (u, i) => win.fetch(u, i),
    baseUrl: () => deps.cloudBase,
    token: deps.token,
    now,
  });

  const stops = [
    startAppHeartbeat({
      send: (args) => call("ui_heartbeat", args, source),
      doc: win.document,
      win: win as never,
      ticker,
      now,
    }),
    startCloudHeartbeat({
      ticker,
      operatingMode: () => readOperatingMode(win.localStorage),
      isManagementHub: deps.isManagementHub,
      userCode: deps.userCode,
      deviceId: deps.deviceId,
      post: (user, device) => cloud.heartbeat(user, "LOCAL", "RUNNING", device),
    }),
    startLagCheck({
      ticker,
      now,
      visibleAndFocused: () => win.document.visibilityState === "visible" && win.document.hasFocus(),
      raise: () => win.dispatchEvent(new CustomEvent(AUTO_REFRESH_CHARTS_EVENT)),
    }),
  ];

  return {
    storage,
    db,
    migrated,
    cloud,
    stop: () => {
      for (const s of stops) s();
      storage.stop();
    },
  };
}
