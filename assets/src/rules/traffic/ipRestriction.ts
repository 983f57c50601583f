// The API key's IP restriction: when the exchange refuses our address, tell the user which
// address to whitelist, mail them once, and keep trying the account stream's key every 30 s
// for half an hour so the program reconnects by itself once the whitelist is fixed.
import { extractRequestIp, isIpRestrictionError, isIpv4 } from "./errorTexts";
import { errorText, localTime, type Bridge, type Clock, type EventLog, type KeyValueStore, type PageEvents, type TimerId } from "./ports";

export const IP_EVENT = "binance-ip-restriction-detected";
export const IP_RETRY_MS = 30_000;
export const IP_MAX_TRIES = 60;
export const IP_MAIL_DELAY_MS = 1000;
export const IP_BANNER_TITLE = "⚠️ BINANCE IP RESTRICTION!";
export const IP_BANNER_TITLE_TR = "⚠️ BINANCE IP KISITLAMASI!";
export const IP_RESOLVED_TEXT = "✅ IP restriction resolved! Account WebSocket connected";
export const IP_MAIL_SUBJECT = "QUORVEL - IP Restriction Warning";

export interface SessionInfo {
  signedIn: boolean;
  userCode: string | null;
  userName: string | null;
  email: string | null;
  deviceId: string | null;
}

export interface Banner {
  title: string;
  body: string;
}

export function ipBanner(newIp: string | null, language: "en" | "tr" = "en"): Banner {
  if (language === "tr") {
    const address = newIp ? `yeni adresi (${newIp})` : "yeni adresi";
    return {
      title: IP_BANNER_TITLE_TR,
      body: `API anahtarının IP kısıtlamasını kaldırın veya ${address} IP beyaz listesine ekleyin. Program 30 sn içinde kendiliğinden yeniden bağlanır.`,
    };
  }
  const address = newIp ? `the new address ${newIp}` : "the new address";
  return {
    title: IP_BANNER_TITLE,
    body: `Lift the IP restriction of the API key or add ${address} to its IP whitelist. The program reconnects by itself within 30 s.`,
  };
}

export interface IpRestrictionDeps {
  clock: Clock;
  bridge: Bridge;
  log: EventLog;
  pageEvent: PageEvents;
  store: KeyValueStore;
  session: () => SessionInfo;
  /** The two public-IP echo services (settings): the first answers JSON {ip}, the second text. */
  echoServices: [string, string];
  fetchText: (url: string) => Promise<string>;
  showBanner: (banner: Banner) => void;
  /** Passes an exchange call through the ban gate and the budget; fails when refused. */
  admit: (budgetName: string) => Promise<void>;
  /** Set here or later through `setReconnect`, once the account stream is built. */
  reconnectAccountStream?: () => void;
}

export interface IpRestrictionState {
  active: boolean;
  oldIp: string | null;
  newIp: string | null;
  tries: number;
}

export class IpRestriction {
  readonly state: IpRestrictionState = { active: false, oldIp: null, newIp: null, tries: 0 };
  private retryTimer: TimerId | undefined;
  private mailTimer: TimerId | undefined;

  private reconnectAccount: () => void;

  constructor(private readonly deps: IpRestrictionDeps) {
    this.reconnectAccount = deps.reconnectAccountStream ?? (() => undefined);
  }

  setReconnect(reconnect: () => void): void {
    this.reconnectAccount = reconnect;
  }

  /** Examines an error text; answers whether it was an IP restriction. */
  detect(error: string, source: string, language: "en" | "tr" = "en"): boolean {
    if (!isIpRestrictionError(error)) return false;
    this.activate(error, source, language);
    return true;
  }

  /** Starts the handling for a text already known to be a restriction. */
  activate(error: string, source: string, language: "en" | "tr" = "en"): void {
    const detectedIp = extractRequestIp(error);
    if (detectedIp) {
      if (this.state.newIp && this.state.newIp !== detectedIp) this.state.oldIp = this.state.newIp;
      this.state.newIp = detectedIp;
    }
    const wasActive = this.state.active;
    this.state.active = true;
    this.deps.showBanner(ipBanner(this.state.newIp, language));
    this.deps.pageEvent(IP_EVENT, { error, detectedIp, source });
    if (wasActive) return;
    const session = this.deps.session();
    if (!session.signedIn) return;
    if (session.email) {
      this.mailTimer = this.deps.clock.setTimeout(() => void this.mailUser(), IP_MAIL_DELAY_MS);
    }
    this.state.tries = 0;
    this.retryTimer = this.deps.clock.setInterval(() => void this.tryListenKey(), IP_RETRY_MS);
  }

  /** Ends the restriction (an `account-ws-connected`, `listen-key-created`, or the tries). */
  clear(): void {
    this.state.active = false;
    this.state.tries = 0;
    this.deps.clock.clearInterval(this.retryTimer);
    this.deps.clock.clearTimeout(this.mailTimer);
    this.retryTimer = undefined;
    this.mailTimer = undefined;
  }

  private async tryListenKey(): Promise<void> {
    const session = this.deps.session();
    if (!this.state.active || !session.signedIn) return this.clear();
    this.state.tries++;
    const last = this.state.tries >= IP_MAX_TRIES;
    try {
      await this.deps.admit("create_binance_listen_key");
      await this.deps.bridge.invoke("create_binance_listen_key", { userCode: session.userCode });
      this.clear();
      this.reconnectAccount();
      this.deps.log(IP_RESOLVED_TEXT, "success");
      return;
    } catch (reason) {
      const text = errorText(reason);
      if (!text.includes("-2015") && !/ip/i.test(text)) this.clear();
    }
    if (last) this.clear();
  }

  async lookupPublicIp(): Promise<string | null> {
    const [jsonService, textService] = this.deps.echoServices;
    try {
      const parsed = JSON.parse(await this.deps.fetchText(jsonService)) as { ip?: unknown };
      if (typeof parsed.ip === "string" && isIpv4(parsed.ip)) return parsed.ip.trim();
    } catch {
      // the second service answers
    }
    try {
      const text = (await this.deps.fetchText(textService)).trim();
      if (isIpv4(text)) return text;
    } catch {
      // no address known
    }
    return null;
  }

  private async mailUser(): Promise<void> {
    const session = this.deps.session();
    if (!session.email || !session.userCode) return;
    const ownIp = await this.lookupPublicIp();
    let answer: Record<string, unknown> = {};
    try {
      const got = await this.deps.bridge.invoke("update_user_login_status_in_database", {
        userCode: session.userCode, isActive: true, isUser: true, version: null,
        ipAddress: ownIp, deviceId: session.deviceId,
      });
      if (got && typeof got === "object") answer = got as Record<string, unknown>;
    } catch (reason) {
      console.warn(`[IP] login status update failed: ${errorText(reason)}`);
    }
    const answered = (k: string) => (typeof answer[k] === "string" && answer[k] ? (answer[k] as string) : null);
    let newIp = answered("newIp");
    let oldIp = answered("oldIp");
    if (!oldIp || oldIp === "Bilinmiyor" || oldIp === newIp) {
      oldIp = this.state.oldIp ?? this.storedOldIp(session.userCode);
    }
    if (oldIp) this.deps.store.setItem("lastKnownOldIpData", JSON.stringify({ userCode: session.userCode, ip: oldIp }));
    if (!newIp || newIp === oldIp) newIp = ownIp;
    const message = [
      "IP Restriction Detected!",
      "",
      `User: ${session.userName ?? session.userCode}`,
      `Time: ${localTime(this.deps.clock.now())}`,
      "",
      `Old IP: ${oldIp ?? "Unknown"}`,
      `New IP: ${newIp ?? "Unknown"}`,
      "",
      "Please check your Binance API IP whitelist.",
      "Application will automatically reconnect after resolution.",
      "",
      "QUORVEL",
    ].join("\n");
    try {
      await this.deps.bridge.invoke("send_email_alert", { toEmail: session.email, subject: IP_MAIL_SUBJECT, message });
    } catch (reason) {
      console.warn(`[IP] alert mail failed: ${errorText(reason)}`);
    }
  }

  private storedOldIp(userCode: string): string | null {
    try {
      const data = JSON.parse(this.deps.store.getItem("lastKnownOldIpData") ?? "null") as { userCode?: string; ip?: string } | null;
      return data && data.userCode === userCode && typeof data.ip === "string" ? data.ip : null;
    } catch {
      return null;
    }
  }
}
