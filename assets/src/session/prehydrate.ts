// Taking over the launcher's signed-in session: the page signs in as the launcher's user,
// loads what the desk shows and starts its links, each step on its own so one failure does
// not stop the rest.
import { errorText } from "../bridge";
import { isDeviceId, resolveHandOverUser, resolveSwitches, storeSwitches, type SessionUser, type Switches } from "./identity";
import { isUserChange, purgeUserTradeAndOrderCaches } from "./purge";

export interface BalanceSummary {
  marginBalance: number;
  availableBalance?: number;
  quoteBalances?: unknown;
  multiAssetsMargin?: boolean;
}

function num(v: unknown): number | undefined {
  const n = typeof v === "number" ? v : typeof v === "string" && v !== "" ? Number(v) : Number.NaN;
  return Number.isFinite(n) ? n : undefined;
}

/** A balance answer, taken only when its margin balance is positive. */
export function readBalanceSummary(answer: unknown): BalanceSummary | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const margin = num(a.total_margin_balance) ?? num(a.marginBalance);
  if (margin === undefined || margin <= 0) return null;
  const out: BalanceSummary = { marginBalance: margin };
  const available = num(a.available_balance) ?? num(a.availableBalance);
  if (available !== undefined) out.availableBalance = available;
  const quotes = a.quote_balances ?? a.quoteBalances;
  if (quotes !== undefined) out.quoteBalances = quotes;
  const multi = a.multi_assets_margin ?? a.multiAssetsMargin;
  if (typeof multi === "boolean") out.multiAssetsMargin = multi;
  return out;
}

export interface HydratePorts {
  local: Storage;
  session: Storage;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  sessionToken(): string;
  inHub(): boolean;
  /** The page's own lookup of the user's device, when the hand-over names none in its form. */
  findDeviceId?(userCode: string, given: string): Promise<string>;
  /** The page is signed in as this user: authenticated, reconnect on, sign-in dialog closed. */
  signIn(user: SessionUser): void;
  loadSettings(user: SessionUser): Promise<void>;
  restoreUserData(user: SessionUser): void;
  clearMemoryCaches(): void;
  loadTrackedAssets(user: SessionUser): Promise<void>;
  loadGridSessions(user: SessionUser): Promise<void>;
  setHasApiKey(has: boolean): void;
  /** Core proxy mode; false keeps the page on the exchange streams. */
  tryCoreProxy(): Promise<boolean>;
  coreProxyActive(): boolean;
  connectStreams(user: SessionUser): Promise<void>;
  setBalance(balance: BalanceSummary): void;
  setOpenOrders(orders: unknown[]): void;
  startAutoRefresh(): void;
  startDeviceSync(deviceId: string, userCode: string): void;
  applySwitches(switches: Switches): void;
  log(text: string): void;
}

async function step(ports: HydratePorts, name: string, work: () => Promise<void> | void): Promise<void> {
  try {
    await work();
  } catch (reason) {
    ports.log(`[Session] ${name} failed: ${errorText(reason)}`);
  }
}

/** Signs the page in from the launcher's auth data; resolves to the user, or null without one. */
export async function preHydrateSession(authData: unknown, deviceIdArg: unknown, ports: HydratePorts,
                                        switchSource?: unknown): Promise<SessionUser | null> {
  const { local, session } = ports;
  const user = resolveHandOverUser(authData, deviceIdArg, local, session, ports.sessionToken());
  if (!user) return null;
  const { userCode } = user;

  if (isUserChange(local, userCode)) {
    purgeUserTradeAndOrderCaches(local, session);
    ports.clearMemoryCaches();
  }
  if (!isDeviceId(user.deviceId) && ports.findDeviceId) {
    const given = user.deviceId;
    await step(ports, "device id", async () => { user.deviceId = await ports.findDeviceId!(userCode, given); });
  }
  local.setItem("last_user_code", userCode);
  local.setItem("last_user_name", user.userName);
  ports.signIn(user);
  if (user.deviceId) local.setItem("quorvel_device_id", user.deviceId);

  await step(ports, "user data", async () => {
    if (user.token) {
      if (!session.getItem("auth_token")) session.setItem("auth_token", user.token);
      await ports.loadSettings(user);
    }
    ports.restoreUserData(user);
  });
  await step(ports, "exchange keys", async () => {
    const answer = await ports.invoke<Record<string, unknown> | null>("load_user_api_credentials", { userCode });
    ports.setHasApiKey(Boolean(answer && typeof answer === "object" && answer.apiKey));
  });
  await Promise.all([
    step(ports, "tracked assets", () => ports.loadTrackedAssets(user)),
    step(ports, "grid sessions", () => ports.loadGridSessions(user)),
  ]);

  if (!ports.inHub()) {
    let proxied = false;
    await step(ports, "core proxy", async () => { proxied = await ports.tryCoreProxy(); });
    if (!proxied) {
      await step(ports, "streams", () => ports.connectStreams(user));
      if (!ports.coreProxyActive()) {
        await step(ports, "balance", async () => {
          const balance = readBalanceSummary(await ports.invoke("get_futures_account_balance_summary", { userCode }));
          if (balance) ports.setBalance(balance);
        });
        await step(ports, "open orders", async () => {
          const orders = await ports.invoke<unknown>("get_futures_orders", { userCode });
          if (Array.isArray(orders)) {
            ports.setOpenOrders(orders);
            local.setItem("futures_orders_data", JSON.stringify(orders));
          }
        });
        await step(ports, "background refresh", () => ports.startAutoRefresh());
      }
    }
  }

  if (user.deviceId) await step(ports, "device sync", () => ports.startDeviceSync(user.deviceId, userCode));
  await step(ports, "login status", async () => {
    await ports.invoke("update_user_login_status_in_database", {
      userCode, isActive: true, isUser: true, version: "", ipAddress: "", deviceId: user.deviceId,
    });
  });
  await step(ports, "switches", () => {
    const switches = resolveSwitches(switchSource ?? authData, local);
    storeSwitches(switches, local);
    ports.applySwitches(switches);
  });
  return user;
}
