// The launcher's decisions as pure functions: who a core belongs to, when a service counts as
// live, paper mode, the indicators, versions, device ids. No DOM, no timers.
import type { Lang } from "../../i18n";
import { KEY, scoped } from "./keys";

export type Platform = "LOCAL" | "VDS" | "PI";
export type Panel = "DESKTOP" | "PWA";
export type PageLang = "TR" | "EN" | "RU" | "ZN";

export const PAGE_LANGS: readonly PageLang[] = ["EN", "RU", "TR", "ZN"]; // the order offered
export const DEVICE_ID_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

export function toPageLang(value: unknown): PageLang | undefined {
  const v = typeof value === "string" ? value.trim().toUpperCase() : "";
  if (v === "ZH") return "ZN";
  return (PAGE_LANGS as readonly string[]).includes(v) ? (v as PageLang) : undefined;
}

export function textLang(lang: PageLang): Lang {
  return lang === "ZN" ? "zh" : (lang.toLowerCase() as Lang);
}

export function isPlatform(value: unknown): value is Platform {
  return value === "LOCAL" || value === "VDS" || value === "PI";
}

const norm = (v: unknown): string => (typeof v === "string" ? v.trim().toUpperCase() : "");

export interface CoreRecord {
  status?: string;
  active?: boolean;
  userCode?: string;
  userName?: string;
  deviceId?: string;
  activePanel?: string;
  activeController?: string;
  mode?: string;
  hostType?: string;
  botActive?: boolean;
  autoAlgoMode?: boolean;
  autoOrderEnabled?: boolean;
  uptimeSeconds?: number;
  openOrdersCount?: number;
}

export interface PageUser {
  userCode?: string;
  userName?: string;
  deviceId?: string;
}

/**
 * Whether a core's record belongs to the page's user. `loose` (waiting after a start, checking
 * before one) also takes a record without a user code or a page without one; `monitor` also
 * takes any record while the page knows no user; `activation` wants the user code itself.
 */
export function belongsToUser(
  record: CoreRecord,
  page: PageUser,
  variant: "plain" | "loose" | "monitor" | "activation" = "plain",
): boolean {
  const rc = norm(record.userCode), rn = norm(record.userName), rd = norm(record.deviceId);
  const pc = norm(page.userCode), pn = norm(page.userName), pd = norm(page.deviceId);
  if (variant === "activation") return rc !== "" && rc === pc;
  if (variant === "loose" && (rc === "" || pc === "")) return true;
  if (variant === "monitor" && pc === "" && pn === "") return true;
  const mine = [pc, pn].filter((v) => v !== "");
  if (rc !== "" && mine.includes(rc)) return true;
  if (rn !== "" && mine.includes(rn)) return true;
  return rd !== "" && rd === pd;
}

/** The code the page adopts from a matching record: a "USR…" code when the page has none such. */
export function adoptedUserCode(record: CoreRecord, page: PageUser): string | undefined {
  const rc = norm(record.userCode);
  return rc.startsWith("USR") && !norm(page.userCode).startsWith("USR") ? rc : undefined;
}

/** A core record that says the engine runs. */
export function isRunning(record: CoreRecord | undefined): boolean {
  if (!record) return false;
  const status = typeof record.status === "string" ? record.status.toLowerCase() : "";
  return status === "online" || status === "running" || record.active === true
    || (typeof record.uptimeSeconds === "number" && record.uptimeSeconds >= 0);
}

export interface RemoteReport {
  active?: boolean;
  isActive?: boolean;
  status?: string;
  serviceStopped?: boolean;
  agoSeconds?: number;
  lastPing?: number | string;
  hostType?: string;
  platform?: string;
  deviceId?: string;
}

/**
 * A reported remote service is live unless stopped or offline, or its heartbeat is older than
 * `staleMs` (60 s at sign-in and "continue", 120 s in the core monitor).
 */
export function remoteLive(report: RemoteReport | undefined, nowMs: number, staleMs = 60_000): boolean {
  if (!report || !(report.active === true || report.isActive === true)) return false;
  const status = norm(report.status);
  if (status === "STOPPED" || status === "OFFLINE" || report.serviceStopped === true) return false;
  if (typeof report.agoSeconds === "number" && report.agoSeconds > staleMs / 1000) return false;
  if (report.lastPing !== undefined) {
    const at = typeof report.lastPing === "number" ? report.lastPing : Date.parse(report.lastPing);
    if (Number.isFinite(at) && nowMs - at > staleMs) return false;
  }
  return true;
}

export function truthyFlag(v: unknown): boolean {
  return v === true || v === 1 || v === "1" || v === "true";
}

export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/**
 * Whether the user has saved exchange keys, read in order: the per-user flag, the plain flag,
 * the credentials dialog's state, the session's auth data. Undefined when nothing says.
 */
export function hasApiKey(
  local: KeyStore,
  userCode: string,
  dialogState: boolean | undefined,
  authUser: Record<string, unknown> | undefined,
): boolean {
  for (const key of [scoped.hasApiKey(userCode), KEY.apiKeyFlag]) {
    const v = local.getItem(key);
    if (v === "true" || v === "1") return true;
    if (v === "false" || v === "0") return false;
  }
  if (dialogState !== undefined) return dialogState;
  if (authUser) return ["is_api_key", "IsApiKey", "isApiKey"].some((k) => truthyFlag(authUser[k]));
  return false;
}

/** The twelve name forms of the key flag on a sign-in answer (on its user or the answer). */
const API_KEY_FORMS = [
  "is_api_key", "IsApiKey", "isApiKey", "is_api_keys", "IsApiKeys", "isApiKeys",
  "has_api_key", "HasApiKey", "hasApiKey", "api_key_exists", "ApiKeyExists", "apiKeyExists",
];

export function answerHasApiKey(answer: Record<string, unknown>): boolean {
  const user = (answer.user ?? {}) as Record<string, unknown>;
  return API_KEY_FORMS.some((k) => truthyFlag(user[k]) || truthyFlag(answer[k]));
}

/**
 * The paper rule, one for the launcher and its account dialogs: a user without exchange keys
 * trades on paper only. Switching on marks every paper key and gives a missing, empty or
 * unreadable paper balance its default; switching off clears them.
 */
export function applyPaperMode(local: KeyStore, on: boolean, userCode: string | null, deviceId?: string | null): void {
  const scopedKeys = [userCode, deviceId].filter((id): id is string => Boolean(id)).map((id) => scoped.paper(id));
  if (on) {
    for (const key of [KEY.paperMode, KEY.paperModeIs, KEY.paperIs, ...scopedKeys]) local.setItem(key, "true");
    const balance = local.getItem(KEY.paperBalance);
    if (!balance || balance.trim() === "" || balance === "0" || !Number.isFinite(Number(balance))) {
      local.setItem(KEY.paperBalance, PAPER_DEFAULT_BALANCE);
      local.setItem(KEY.headerTotalBalance, PAPER_DEFAULT_BALANCE);
      local.setItem(KEY.paperFutures, "1000.00");
      local.setItem(KEY.paperSpot, "0.00");
      local.setItem(KEY.quorvelPaperBalance, PAPER_DEFAULT_BALANCE);
    }
  } else {
    for (const key of [KEY.paperMode, KEY.paperModeIs, KEY.paperIs]) local.removeItem(key);
    for (const key of scopedKeys) local.setItem(key, "false");
  }
}

export const PAPER_DEFAULT_BALANCE = "1000";

/** Whether the page trades on paper now. */
export function paperModeOn(local: KeyStore): boolean {
  return local.getItem(KEY.paperMode) === "true";
}

export type IndicatorName = "real" | "tws" | "aws" | "db";
export const INDICATORS: readonly IndicatorName[] = ["real", "tws", "aws", "db"];
export type Indicators = Record<IndicatorName, boolean>;

export function requiredIndicators(isPaper: boolean): IndicatorName[] {
  return isPaper ? ["real", "tws", "db"] : ["real", "tws", "aws", "db"];
}

export function allRequiredVerified(flags: Indicators, isPaper: boolean): boolean {
  return requiredIndicators(isPaper).every((name) => flags[name]);
}

export type DotState = "ok" | "warn" | "down" | "idle" | "busy";

/**
 * What each indicator shows. No live service: all grey. While the start-up checks: busy until
 * verified (down once it stopped). A live service with nothing known yet: the stored flags, else all verified (the
 * account stream only outside paper mode). The account stream is never required on paper.
 */
export function indicatorStates(input: {
  serviceLive: boolean;
  checking: boolean;
  /** The start-up stopped: what it did not verify is down. */
  failed?: boolean;
  isPaper: boolean;
  flags: Partial<Indicators> | undefined;
  stored: Partial<Indicators> | undefined;
}): Record<IndicatorName, DotState> {
  const out = {} as Record<IndicatorName, DotState>;
  for (const name of INDICATORS) {
    if (name === "aws" && input.isPaper) {
      out[name] = "idle";
      continue;
    }
    if (input.checking) {
      out[name] = input.flags?.[name] ? "ok" : input.failed ? "down" : "busy";
      continue;
    }
    if (!input.serviceLive) {
      out[name] = "idle";
      continue;
    }
    const known = input.flags ?? input.stored;
    out[name] = known ? (known[name] ? "ok" : "down") : "ok";
  }
  return out;
}

/** Number-wise comparison of versions: a leading "v" ignored, missing parts 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.trim().replace(/^v/i, "").split(".").map((p) => parseInt(p, 10) || 0);
  const x = parts(a), y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

/** A 64-character hexadecimal secret as its 32 bytes in base64url without padding; others unchanged. */
export function compactSecret(secret: string): string {
  if (!/^[0-9a-fA-F]{64}$/.test(secret)) return secret;
  let binary = "";
  for (let i = 0; i < 64; i += 2) binary += String.fromCharCode(parseInt(secret.slice(i, i + 2), 16));
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function newDeviceId(random: () => number = Math.random): string {
  let id = "";
  for (let i = 0; i < 6; i++) id += DEVICE_ID_ALPHABET[Math.floor(random() * DEVICE_ID_ALPHABET.length)];
  return id;
}

export function validDeviceId(v: unknown): v is string {
  return typeof v === "string" && v.trim().length === 6;
}

/** The pairing text in the device QR code; `k` only once a secret is known. */
export function pairingText(deviceId: string, secret: string | undefined, lang: PageLang): string {
  return secret
    ? `?id=${deviceId}&k=${compactSecret(secret)}&lang=${lang}`
    : `?id=${deviceId}&lang=${lang}`;
}

export type PairingMode = "device" | "panel";

/** The panel-mode QR code: the mobile panel's own address in the page language. */
export function panelPairingText(mobilePanelUrl: string, lang: PageLang): string {
  return `${mobilePanelUrl.replace(/\/+$/, "")}/?lang=${lang}`;
}

/** The futures symbols of an asset document, upper-cased, "USDT" appended when missing. */
export function futuresSymbols(assets: unknown): string[] {
  if (!assets || typeof assets !== "object") return [];
  const doc = assets as Record<string, unknown>;
  const pick = (part: unknown): unknown[] => {
    if (Array.isArray(part)) return part;
    if (part && typeof part === "object") {
      const f = (part as Record<string, unknown>).futures;
      return Array.isArray(f) ? f : [];
    }
    return [];
  };
  const seen = new Set<string>();
  for (const raw of [...pick(doc.checked), ...pick(doc.nonchecked)]) {
    if (typeof raw !== "string" || raw.trim() === "") continue;
    const s = raw.trim().toUpperCase();
    seen.add(s.endsWith("USDT") ? s : `${s}USDT`);
  }
  return [...seen];
}

export const SIGNIN_TEXT = {
  empty: "Please enter your username and password.",
  unknownUser: "Invalid username or user code.",
  badPassword: "Invalid username or password.",
  failed: "Login failed. Please check your credentials.",
} as const;

/**
 * The words of a refusal: the program reports the cloud's answer as "<status> - <body>"; the
 * body's own `error` text is what the user should read.
 */
export function refusalWords(error: string): string {
  const at = error.indexOf("{");
  if (at < 0) return error;
  try {
    const body = JSON.parse(error.slice(at)) as Record<string, unknown>;
    const words = typeof body.error === "string" ? body.error : typeof body.message === "string" ? body.message : "";
    const code = typeof body.code === "string" ? body.code : "";
    return words ? (code && !words.includes(code) ? `${words} (${code})` : words) : error;
  } catch {
    return error;
  }
}

/** A refusal by the cloud itself (as opposed to the program not reaching it). */
export function cloudRefused(error: string): boolean {
  return error.startsWith("Login API returned error");
}

/** The refusal shown for a failed sign-in. */
export function signinErrorText(error: string | undefined): string {
  if (error && /invalid username or password|invalid credentials|invalid_credentials/i.test(error)) {
    return SIGNIN_TEXT.badPassword;
  }
  return error && error.trim() !== "" ? refusalWords(error) : SIGNIN_TEXT.failed;
}

/** The password submits by itself when it grew to exactly 8 digits. */
export function passwordAutoSubmits(previous: string, next: string): boolean {
  return /^\d{8}$/.test(next) && next.length > previous.length;
}

export function emailNotVerified(answer: Record<string, unknown> | undefined, error?: string): boolean {
  if (error && error.includes("EMAIL_NOT_VERIFIED")) return true;
  if (!answer) return false;
  if (answer.code === "EMAIL_NOT_VERIFIED" || answer.error === "EMAIL_NOT_VERIFIED") return true;
  if (answer.requiresEmailVerification === true) return true;
  const user = (answer.user ?? {}) as Record<string, unknown>;
  return user.email_verified === false || user.EmailVerified === 0 || user.EmailVerified === false;
}

export function isAllowed(answer: Record<string, unknown>): boolean {
  const user = (answer.user ?? {}) as Record<string, unknown>;
  return ["IsAllowed", "is_allowed", "isAllowed"].some((k) => truthyFlag(user[k]) || truthyFlag(answer[k]));
}

export type FirstScreen = "control" | "splash" | "signin";

/** The first screen, from the address parameters and the session markers. */
export function firstScreen(search: string, session: KeyStore, local: KeyStore): FirstScreen {
  const params = new URLSearchParams(search);
  if (params.get("step") === "3" || params.get("from") === "management_hub"
    || session.getItem(KEY.returnToStep3) === "true" || session.getItem(KEY.targetStep) === "3"
    || local.getItem(KEY.returnToStep3) === "true") return "control";
  if (params.get("auto_init") === "true" || params.get("post_update") === "true"
    || local.getItem(KEY.postUpdatePending) === "true" || session.getItem(KEY.splashShown) === "true") {
    return "signin";
  }
  return "splash";
}

/** Whether the first-run set-up is due (the context's or the program's first-run answer aside). */
export function firstRunDue(input: {
  resumingUpdate: boolean;
  fromTray: boolean;
  coreRunning: boolean;
  alreadyShown: boolean;
  earlierUser: boolean;
  contextSaysFirstRun: boolean;
}): boolean {
  if (input.resumingUpdate || input.fromTray || input.coreRunning || input.alreadyShown) return false;
  return !input.earlierUser || input.contextSaysFirstRun;
}

/** A command id of the launcher's cloud queue: "launch-<ms>-<4 base-36 characters>". */
export function launchCommandId(nowMs: number, random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `launch-${nowMs}-${tail}`;
}

/**
 * The bot state as shown: an answer is taken at once; without one a bot shown running stays
 * running through 5 failed polls and is shown paused at the sixth; a core known down is paused.
 */
export class BotStateTracker {
  shown: "RUNNING" | "PAUSED" | "CHECKING" = "CHECKING";
  private misses = 0;

  poll(answer: boolean | undefined, coreDown = false): "RUNNING" | "PAUSED" | "CHECKING" {
    if (coreDown) {
      this.misses = 0;
      this.shown = "PAUSED";
    } else if (answer !== undefined) {
      this.misses = 0;
      this.shown = answer ? "RUNNING" : "PAUSED";
    } else if (this.shown === "RUNNING") {
      this.misses += 1;
      if (this.misses >= 6) this.shown = "PAUSED";
    }
    return this.shown;
  }

  /** The state the user just asked for, shown at once. */
  set(running: boolean): void {
    this.misses = 0;
    this.shown = running ? "RUNNING" : "PAUSED";
  }
}

/**
 * The controller in charge. A panel answer is taken at once; silence keeps the last panel up to
 * 30 s after its last confirmation; a confirmed "none" or longer silence clears it after 3
 * consecutive empty polls (at once when no panel was known).
 */
export class ControllerTracker {
  panel: Panel | undefined;
  private confirmedAt = 0;
  private empty = 0;

  constructor(initial?: Panel, nowMs = 0) {
    this.panel = initial;
    this.confirmedAt = nowMs;
  }

  /** `answer`: a panel, null for a confirmed "none", undefined for no answer. */
  poll(answer: Panel | null | undefined, nowMs: number): Panel | undefined {
    if (answer) {
      this.panel = answer;
      this.confirmedAt = nowMs;
      this.empty = 0;
      return this.panel;
    }
    if (this.panel === undefined) return undefined;
    if (answer === undefined && nowMs - this.confirmedAt <= 30_000) return this.panel;
    this.empty += 1;
    if (this.empty >= 3) {
      this.panel = undefined;
      this.empty = 0;
    }
    return this.panel;
  }
}

/** Misses a believed-live service survives before it counts as stopped. */
export class MissCounter {
  private misses = 0;
  constructor(private readonly allowed: number) {}

  /** Whether the service counts as live after this poll. */
  poll(seen: boolean, believedLive: boolean): boolean {
    if (seen) {
      this.misses = 0;
      return true;
    }
    if (!believedLive) return false;
    this.misses += 1;
    if (this.misses > this.allowed) {
      this.misses = 0;
      return false;
    }
    return true;
  }
}
