// The launcher's state and flows: sign-in, platform, start-up, control screen, hand-over,
// updates and the background monitors. Everything outside the page (program commands, the
// core, the cloud, storage, timers, navigation) comes in through LauncherPorts, so the flows
// run the same against the real program and against test doubles.
import { batch, signal } from "@preact/signals";
import type { CloudClient } from "../../cloud/client";
import type { CloudSync, Json } from "../../cloud/sync";
import type { CoreClient } from "../../core/client";
import { type Clock, type Outcome, sleep, withTimeLimit } from "../../core/timers";
import { currentLang } from "../../i18n";
import { KEY, scoped, SWITCH_KEYS, TRADING_PARAM_DEFAULTS, USER_SWITCH_KEYS, USER_SWITCH_PREFIXES } from "./keys";
import {
  adoptedUserCode, answerHasApiKey, applyPaperMode, belongsToUser, BotStateTracker, compareVersions,
  ControllerTracker, type CoreRecord, emailNotVerified, firstRunDue, firstScreen, hasApiKey,
  type IndicatorName, type Indicators, indicatorStates, isAllowed, isPlatform, isRunning,
  launchCommandId, MissCounter, newDeviceId, type PageLang, pairingText, panelPairingText, type PairingMode, type Panel, passwordAutoSubmits,
  type Platform, cloudRefused, remoteLive, type RemoteReport, SIGNIN_TEXT, signinErrorText, textLang, toPageLang, truthyFlag,
  validDeviceId,
} from "./rules";
import type { ChangelogEntry } from "./changelog";
import { type OpenPosition, positionsFromCore, positionsFromHoldings } from "../../dialogs/launcher/environment";
import { runStartup, type StartupPorts, stepLabels, type StepView } from "./startup";
import { t } from "./text";

export type ScreenName = "splash" | "first-run" | "signin" | "platform" | "startup" | "control";

/** The dialogs of the service and account flows; the lead plugs the real components in. */
export type DialogName =
  | "register" | "verify-email" | "legal" | "api-keys" | "remote-setup" | "service-switch"
  | "open-positions" | "remote-stop" | "uninstall" | "changelog" | "manifesto" | "password-prompt";

export interface OpenDialog {
  name: DialogName;
  /** What the dialog needs (user code, the sign-in answer, the target version, ...). */
  data: Json;
  /** Called by the dialog when its flow finished with success (the main flow goes on). */
  onDone?: (result?: Json) => void;
}

export interface ParentBridge {
  preHydrateSession?: (authData: unknown, deviceId: string) => unknown;
  executeInitializationStep?: (mode: string, step: number, userCode: string, deviceId: string) => unknown;
}

export interface LauncherPorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  core: CoreClient;
  cloud: CloudClient;
  sync: CloudSync;
  binance(path: string, limitMs: number): Promise<Outcome<unknown>>;
  local: Storage;
  session: Storage;
  clock: Clock;
  random(): number;
  /** The page address's query ("?step=3…"). */
  search(): string;
  replaceSearch(search: string): void;
  navigate(url: string): void;
  reload(): void;
  closeWindow(): void;
  pageEvent(name: string, detail?: unknown): void;
  emit(event: string, payload?: unknown): Promise<void>;
  /** A browser window of the page's own (false when none opened). */
  openWindow?(url: string, features: string): boolean;
  /** A `storage` event on this window, as another page's write would raise it. */
  storageEvent?(key: string, oldValue: string | null, newValue: string): void;
  /** Text to SVG (the QR asset); undefined when the asset is missing. */
  qrSvg(text: string, options: { size: number; margin: number; errorCorrection: "L" | "M" }): string | undefined;
  copy(text: string): Promise<boolean>;
  /** The framed setting: the parent's bridge and a poster to it (own origin only). */
  parent?: { bridge(): ParentBridge | undefined; post(message: Json): void };
  /** The change log (the asset, else the vendor's copy, else a built-in entry). */
  changelog(): Promise<ChangelogEntry[]>;
  mobilePanelUrl: string;
  vendorSite: string;
}

export const TIMER = {
  heartbeat: 3000,
  coreMonitor: 2000,
  liveChecker: 2500,
  poller: 2500,
  updateFirst: 3500,
  updateEvery: 15000,
  pairingVisible: 60_000,
  signinLimit: 20_000,
  firstRunLimit: 120_000,
  startLimit: 30_000,
  exitLimit: 10_000,
  commandLimit: 15_000,
} as const;

type BotShown = "RUNNING" | "PAUSED" | "CHECKING";

export interface UpdateState {
  kind: "none" | "mandatory" | "optional" | "installing" | "unreachable" | "updated";
  version: string;
}

export interface Confirmation {
  name: "stop-service" | "close-launcher" | "regenerate-device" | "wake-lock";
  lines: string[];
  onYes: () => void;
}

const asRecord = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const parseMaybe = (v: unknown): unknown => {
  if (typeof v !== "string") return v;
  try { return JSON.parse(v); } catch { return v; }
};
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const errText = (reason: unknown): string => (reason instanceof Error ? reason.message : String(reason));

export class LauncherApp {
  readonly screen = signal<ScreenName>("splash");
  readonly lang = signal<PageLang>("TR");
  readonly version = signal("");
  readonly userCode = signal("");
  readonly userName = signal("");
  readonly deviceId = signal("");
  readonly platform = signal<Platform>("LOCAL");
  readonly activeHost = signal<Platform | undefined>(undefined);
  readonly coreRunning = signal(false);
  readonly isPaper = signal(false);
  readonly wakeLock = signal(true);

  readonly splash = signal({ progress: 0, status: "splashStarting" as const as string });
  readonly firstRun = signal<{ state: "running" | "done" | "error"; lines: string[]; error: string }>({
    state: "running", lines: [], error: "",
  });
  readonly signin = signal({ user: "", password: "", remember: false, busy: false, error: "", userOk: false, label: "" });
  readonly platformView = signal<{ busy: boolean; notice: "" | "conflict" | "coming-soon" | "spot" | "spot-done"; conflictUser: string }>({
    busy: false, notice: "", conflictUser: "",
  });
  readonly steps = signal<StepView[]>([]);
  readonly startup = signal<{ running: boolean; error: string; failedStep: number; gate: boolean; done: boolean }>({
    running: false, error: "", failedStep: 0, gate: false, done: false,
  });
  readonly checking = signal(false);
  readonly flags = signal<Partial<Indicators> | undefined>(undefined);
  readonly bot = signal<BotShown>("CHECKING");
  readonly controller = signal<Panel | undefined>(undefined);
  readonly notice = signal<{ kind: "error" | "warn" | "info" | "ok"; lines: string[]; action?: { label: string; run: () => void } } | undefined>(undefined);
  readonly pairing = signal<{ shown: boolean; svg: string; busy: boolean; mode?: PairingMode }>({ shown: false, svg: "", busy: false });
  readonly confirmation = signal<Confirmation | undefined>(undefined);
  readonly dialog = signal<OpenDialog | undefined>(undefined);
  readonly lock = signal<{ title: string; subtitle: string } | undefined>(undefined);
  readonly update = signal<UpdateState>({ kind: "none", version: "" });
  readonly updateClosed = signal(false);
  readonly toggleBusy = signal(false);
  readonly mobileCountdown = signal<number | undefined>(undefined);

  private token: string | undefined;
  private authData: Json | undefined;
  private explicitLanguage = false;
  private timers = new Set<unknown>();
  private intervals = new Set<unknown>();
  private liveChecker: unknown;
  private connectListener: unknown;
  private pairingTimer: unknown;
  private autoSubmit: unknown;
  private stopping = false;
  private updateRunning = false;
  private controllerLookup = false;
  private botTracker = new BotStateTracker();
  private controllerTracker = new ControllerTracker();
  private localMisses = new MissCounter(2);
  private remoteMisses = new MissCounter(2);
  private firstRunChecked = false;
  private context: Json = {};
  private lastSavedLanguage = "";
  private failedTrigger: { version: string; at: number } | undefined;

  constructor(readonly ports: LauncherPorts) {}

  // ---------------------------------------------------------------- timers

  private after(ms: number, fn: () => void): void {
    const id = this.ports.clock.setTimeout(() => {
      this.timers.delete(id);
      fn();
    }, ms);
    this.timers.add(id);
  }

  private every(ms: number, fn: () => void): unknown {
    const id = this.ports.clock.setInterval(fn, ms);
    this.intervals.add(id);
    return id;
  }

  private cancel(id: unknown): void {
    if (id === undefined) return;
    this.ports.clock.clearInterval(id);
    this.ports.clock.clearTimeout(id);
    this.intervals.delete(id);
    this.timers.delete(id);
  }

  /** Stops every timer of the page (a stop or close is under way, or the page is torn down). */
  stopAllTimers(): void {
    for (const id of this.timers) this.ports.clock.clearTimeout(id);
    for (const id of this.intervals) this.ports.clock.clearInterval(id);
    this.timers.clear();
    this.intervals.clear();
    this.liveChecker = undefined;
    this.connectListener = undefined;
    this.pairingTimer = undefined;
  }

  /** A guarded command: its answer (JSON text parsed), or undefined on a failure or after the time limit. */
  private async call<T = unknown>(name: string, args: Record<string, unknown> = {}, limitMs: number = TIMER.commandLimit): Promise<T | undefined> {
    try {
      return parseMaybe(await withTimeLimit(this.ports.invoke(name, args), limitMs, `${name}: no answer`, this.ports.clock)) as T;
    } catch {
      return undefined;
    }
  }

  // ---------------------------------------------------------------- load

  /** Runs the page's load sequence. */
  async start(): Promise<void> {
    const { local, session } = this.ports;
    const first = firstScreen(this.ports.search(), session, local);
    this.screen.value = first === "control" ? "control" : first === "splash" ? "splash" : "signin";
    // The splash plays from the page's first frame while the load steps below run beside it:
    // the form comes when both are done, not one after the other.
    if (first === "splash") this.playSplash();
    this.heartbeat();
    this.every(TIMER.heartbeat, () => this.heartbeat());

    this.wakeLock.value = true;
    void this.call("enable_wake_lock");

    const lastUser = local.getItem(KEY.lastUserCode) ?? "";
    let lang = toPageLang(local.getItem(KEY.lang)) ?? "TR";
    const settings = asRecord(parseMaybe(local.getItem(lastUser ? scoped.settings(lastUser) : KEY.settings)
      ?? local.getItem(KEY.settings)));
    lang = toPageLang(settings.language) ?? lang;
    this.applyLanguage(lang);

    if ((await this.call<boolean>("is_uninstall_preflight_mode")) === true) {
      session.setItem(KEY.splashShown, "true");
      this.screen.value = "signin";
      void this.call("show_main_window");
      this.openDialog("uninstall", { fromNsisPreflight: true });
      return;
    }

    this.version.value = str(await this.call("get_app_version"));
    void this.checkUpdates();
    this.after(TIMER.updateFirst, () => void this.checkUpdates());
    this.every(TIMER.updateEvery, () => void this.checkUpdates());
    this.every(TIMER.poller, () => void this.pollLauncherCommands());
    void this.monitorCore();
    this.every(TIMER.coreMonitor, () => void this.monitorCore());

    if (lastUser) {
      void this.syncSettings(lastUser);
      const demand = this.storedSpotDemand(lastUser);
      if (demand) void this.pushSpotDemand(lastUser, demand);
    }
    const remembered = asRecord(parseMaybe(local.getItem(KEY.rememberedLogin)));
    this.signin.value = {
      ...this.signin.value,
      user: lastUser || str(remembered.userCode) || str(remembered.userName),
      remember: local.getItem(KEY.rememberedLogin) !== null,
    };

    const params = new URLSearchParams(this.ports.search());
    if (params.get("auto_init") === "true" && lastUser) {
      this.userCode.value = lastUser;
      this.userName.value = local.getItem(KEY.lastUserName) ?? "";
      const stored = local.getItem(KEY.operatingMode);
      this.platform.value = isPlatform(stored) ? stored : "LOCAL";
      this.deviceId.value = this.storedDeviceId(lastUser);
      this.restoreSession();
      this.dropParams(["auto_init"]);
      void this.runStartup();
      return;
    }

    this.context = asRecord(await this.call("get_launcher_launch_context"));
    const saved = asRecord(this.context.savedTokenData);
    const sessionToken = session.getItem(KEY.sessionToken);
    if (str(saved.access_token) && (!sessionToken || sessionToken === "launcher_auth")) {
      this.setToken(str(saved.access_token));
    } else if (sessionToken) {
      this.token = sessionToken;
    }
    if (!this.signin.value.user) {
      const fill = str(saved.user_code) || str(this.context.userCode);
      if (fill) this.signin.value = { ...this.signin.value, user: fill };
    }

    if (first === "control") {
      this.returnToControl();
      return;
    }

    if (this.context.fromTray === true && (await this.openFromTray())) return;

    if (this.version.value) local.setItem(KEY.lastKnownVersion, this.version.value);

    const postUpdate = this.context.isPostUpdate === true || params.get("post_update") === "true"
      || local.getItem(KEY.postUpdatePending) === "true";
    if (postUpdate && (await this.resumeAfterUpdate())) return;

    local.removeItem(KEY.serviceRunning);
    if (this.screen.value === "splash") {
      this.signinDue = true;
      if (this.splashPlayed) this.finishSplash();
    } else {
      this.showSignin();
    }
  }

  private restoreSession(): void {
    const auth = asRecord(parseMaybe(this.ports.session.getItem(KEY.authData)));
    if (Object.keys(auth).length > 0) this.authData = auth;
    this.token ??= this.ports.session.getItem(KEY.sessionToken) ?? undefined;
  }

  private dropParams(names: string[]): void {
    const params = new URLSearchParams(this.ports.search());
    let changed = false;
    for (const name of names) {
      if (params.has(name)) {
        params.delete(name);
        changed = true;
      }
    }
    if (changed) {
      const rest = params.toString();
      this.ports.replaceSearch(rest ? `?${rest}` : "");
    }
  }

  private heartbeat(): void {
    const now = this.ports.clock.now();
    const doc = typeof document === "undefined" ? undefined : document;
    void this.call("ui_heartbeat", {
      timestampMs: now,
      timestamp: now,
      visibilityState: doc?.visibilityState ?? "visible",
      hasFocus: doc?.hasFocus?.() ?? true,
    });
  }

  private setToken(token: string | undefined): void {
    this.token = token;
    if (token) this.ports.session.setItem(KEY.sessionToken, token);
  }

  /** The token the fetch wrappers put in the Authorization header. */
  sessionToken(): string | undefined {
    return this.token ?? this.ports.session.getItem(KEY.sessionToken) ?? undefined;
  }

  private storedDeviceId(user: string): string {
    const { local } = this.ports;
    for (const v of [user ? local.getItem(scoped.deviceId(user)) : null, local.getItem(KEY.deviceId),
      local.getItem(KEY.permanentDeviceId)]) {
      if (validDeviceId(v)) return v.trim().toUpperCase();
    }
    return "";
  }

  // ---------------------------------------------------------------- splash and first run

  /** The splash's animation has run to its end (its fade included). */
  private splashPlayed = false;
  /** The load steps have reached the sign-in (the splash may give way to the form). */
  private signinDue = false;

  private playSplash(): void {
    this.screen.value = "splash";
    const thresholds: Array<[number, string]> = [
      [15, "splashBridge"], [30, "splashComponents"], [50, "splashSettings"], [70, "splashConnections"],
    ];
    const tick = () => {
      // Another screen took over (uninstall mode, the control screen, an update resumed).
      if (this.screen.value !== "splash") return;
      const step = 4.17 + this.ports.random() * (12.5 - 4.17);
      const progress = Math.min(100, this.splash.value.progress + step);
      let status = "splashStarting";
      for (const [at, text] of thresholds) if (progress > at) status = text;
      if (progress >= 100) status = "splashCompleting";
      this.splash.value = { progress, status };
      if (progress >= 100) {
        this.after(240 + 400, () => {
          this.splashPlayed = true;
          if (this.signinDue) this.finishSplash();
        });
        return;
      }
      this.after(150 + Math.floor(this.ports.random() * 180), tick);
    };
    this.after(150 + Math.floor(this.ports.random() * 180), tick);
  }

  private finishSplash(): void {
    if (this.screen.value !== "splash") return;
    this.ports.session.setItem(KEY.splashShown, "true");
    this.showSignin();
    this.after(450, () => {
      if (this.version.value) this.ports.local.setItem(KEY.lastSeenChangelog, this.version.value);
      void this.maybeFirstRun();
    });
  }

  /** The first-run set-up, at most once per page load. */
  async maybeFirstRun(): Promise<void> {
    if (this.firstRunChecked) return;
    this.firstRunChecked = true;
    const { local } = this.ports;
    const earlierUser = Boolean(local.getItem(KEY.lastUserCode) || local.getItem(KEY.rememberedLogin)
      || asRecord(this.context.savedTokenData).access_token);
    const due = firstRunDue({
      resumingUpdate: local.getItem(KEY.postUpdatePending) === "true",
      fromTray: this.context.fromTray === true,
      coreRunning: this.coreRunning.value,
      alreadyShown: local.getItem(KEY.firstRunShown) === "true",
      earlierUser,
      contextSaysFirstRun: this.context.isFirstRun === true,
    });
    if (!due) return;
    const isFirst = typeof this.context.isFirstRun === "boolean"
      ? this.context.isFirstRun : (await this.call<boolean>("check_is_first_run")) === true;
    if (!isFirst) return;
    await this.runFirstRun();
  }

  async runFirstRun(): Promise<void> {
    this.screen.value = "first-run";
    this.firstRun.value = { state: "running", lines: [], error: "" };
    try {
      const answer = parseMaybe(await withTimeLimit(this.ports.invoke("run_first_run_setup"), TIMER.firstRunLimit,
        t("firstRunTimeout", { s: TIMER.firstRunLimit / 1000 }), this.ports.clock));
      const lines = (Array.isArray(answer) ? answer : []).map((raw) => {
        const r = asRecord(raw);
        const step = str(r.step) === "shortcut" ? t("firstRunShortcut") : str(r.step);
        const known: Record<string, string> = {
          "Desktop icon ready": t("firstRunIconReady"),
          "Application ready": t("firstRunAppReady"),
          "Setup completed": t("firstRunCompleted"),
        };
        const message = known[str(r.message)] ?? str(r.message);
        return `${r.success === true ? "✅" : "⚠️"} ${step}: ${message}`;
      });
      this.ports.local.setItem(KEY.firstRunShown, "true");
      this.firstRun.value = { state: "done", lines, error: "" };
    } catch (reason) {
      this.firstRun.value = { state: "error", lines: [], error: errText(reason) };
    }
  }

  finishFirstRun(): void {
    this.showSignin();
  }

  // ---------------------------------------------------------------- language

  applyLanguage(lang: PageLang): void {
    this.lang.value = lang;
    currentLang.value = textLang(lang);
    if (typeof document !== "undefined") document.documentElement.lang = textLang(lang);
  }

  /** A language picked by the user (or sent by the main interface). */
  changeLanguage(code: string, explicit = true): void {
    const lang = toPageLang(code) ?? "EN";
    const { local } = this.ports;
    if (explicit) this.explicitLanguage = true;
    this.applyLanguage(lang);
    const before = [local.getItem(KEY.lang), local.getItem(KEY.mobLang)];
    local.setItem(KEY.lang, lang);
    local.setItem(KEY.mobLang, lang);
    // Listeners of this window (frames' hosts, the panel's scripts) hear the change as if another page made it.
    this.ports.storageEvent?.(KEY.lang, before[0], lang);
    this.ports.storageEvent?.(KEY.mobLang, before[1], lang);
    const user = this.userCode.value || local.getItem(KEY.lastUserCode) || this.signin.value.user.trim().toUpperCase();
    for (const key of [KEY.settings, ...(user ? [scoped.settings(user)] : [])]) {
      const s = asRecord(parseMaybe(local.getItem(key)));
      local.setItem(key, JSON.stringify({ ...s, language: lang }));
    }
    this.ports.parent?.post({ type: "LANGUAGE_CHANGED", lang });
    this.ports.parent?.post({ type: "LAUNCHER_LANGUAGE_CHANGED", lang });
    void this.saveLanguage(user, lang);
    void this.call("set_tray_language", { lang });
    void this.call("set_app_language", { lang });
    void this.ports.emit("quorvel:language-changed", { language: lang }).catch(() => undefined);
  }

  private async saveLanguage(user: string, lang: PageLang): Promise<void> {
    if (!user || this.lastSavedLanguage === `${user}:${lang}`) return;
    this.lastSavedLanguage = `${user}:${lang}`;
    const device = this.deviceId.value;
    const saved = await this.ports.cloud.request("/api/user", {
      query: { op: "quorvel-settings", userCode: user, deviceId: device || undefined },
      method: "POST", body: { settings: { language: lang } }, limitMs: 4000,
    });
    // Not kept by the cloud: the next chance (another change, a panel opened) sends it again.
    if (!saved.ok && this.lastSavedLanguage === `${user}:${lang}`) this.lastSavedLanguage = "";
    if (device) {
      const now = this.ports.clock.now();
      await this.ports.sync.command(device, "setLanguage", { language: lang, lang }, launchCommandId(now, this.ports.random), now);
      await this.ports.sync.push(device, { language: lang, lang, deviceInfo: { lang }, miniState: { settings: { language: lang } } });
    }
    await this.ports.core.command("SET_LANGUAGE", { language: lang, lang }, 1500);
  }

  // ---------------------------------------------------------------- sign-in

  showSignin(): void {
    this.screen.value = "signin";
  }

  /** A mandatory update keeps the sign-in disabled (close and language stay usable). */
  signinLocked(): boolean {
    const u = this.update.value.kind;
    return u === "mandatory" || u === "installing" || (u === "unreachable" && this.mandatoryPending());
  }

  private mandatoryPending(): boolean {
    return this.ports.local.getItem(KEY.targetMandatory) === "true";
  }

  setSigninField(field: "user" | "password" | "remember", value: string | boolean): void {
    const before = this.signin.value;
    this.signin.value = { ...before, [field]: value, error: field === "password" ? "" : before.error };
    if (field === "password" && typeof value === "string" && passwordAutoSubmits(before.password, value)) {
      this.cancel(this.autoSubmit);
      this.autoSubmit = this.ports.clock.setTimeout(() => {
        this.timers.delete(this.autoSubmit);
        this.autoSubmit = undefined;
        void this.submitSignin();
      }, 100);
      this.timers.add(this.autoSubmit);
    }
  }

  /**
   * Puts a user and password into the form for a dialog that goes on to sign in itself (a new
   * account, a verified address): no automatic submit, the dialog decides when.
   */
  fillSignin(user: string, password: string): void {
    this.cancel(this.autoSubmit);
    this.autoSubmit = undefined;
    this.signin.value = { ...this.signin.value, user, password, error: "", userOk: user !== "" };
  }

  /** Leaving the user field: the user must exist. */
  async checkUser(): Promise<void> {
    const text = this.signin.value.user.trim();
    if (!text) return;
    let answer = asRecord(await this.call("check_user_exists_and_get_dates", { userCode: text }));
    if (!("exists" in answer)) {
      const cloud = await this.ports.sync.userInfo(text, true, 4000);
      if (!cloud.ok) return;
      answer = asRecord(cloud.value);
    }
    if (answer.exists === true) {
      this.signin.value = { ...this.signin.value, userOk: true, user: str(answer.userCode) || text, error: "" };
    } else if (answer.exists === false) {
      this.signin.value = { ...this.signin.value, userOk: false, user: "", error: t("signinUnknownUser") };
    }
  }

  async submitSignin(): Promise<void> {
    // A submit by hand takes the place of a pending automatic one.
    this.cancel(this.autoSubmit);
    this.autoSubmit = undefined;
    const { user, password } = this.signin.value;
    if (this.signin.value.busy || this.signinLocked()) return;
    if (!user.trim() || !password) {
      this.signin.value = { ...this.signin.value, error: t("signinEmpty") };
      return;
    }
    this.signin.value = { ...this.signin.value, busy: true, error: "", label: t("signinVerifying") };
    let answer: Json | undefined;
    let error = "";
    try {
      answer = asRecord(parseMaybe(await withTimeLimit(
        this.ports.invoke("perform_api_login_proxy", { userCode: user.trim(), password }),
        TIMER.signinLimit, t("signinTimeout", { s: TIMER.signinLimit / 1000 }), this.ports.clock)));
    } catch (reason) {
      error = errText(reason);
    }
    // The page asks the cloud itself only when the program could not: a refusal by the cloud
    // is final (asking again would count a second failed attempt towards the lock).
    if (!answer && !cloudRefused(error)) {
      const cloud = await this.ports.cloud.request<Json>("/api/auth", {
        query: { op: "login" }, method: "POST", body: { username: user.trim(), password }, limitMs: 10_000,
      });
      if (cloud.ok && cloud.value && ("success" in cloud.value || "data" in cloud.value) && cloud.value.success !== false) {
        answer = asRecord(cloud.value.data ?? cloud.value);
      }
    }
    if (!answer || (answer.success === false && !answer.user)) {
      if (emailNotVerified(answer, error)) {
        this.openVerifyEmail(answer ?? {}, user, password);
        return;
      }
      const raw = signinErrorText(str(answer?.error) || str(answer?.message) || error);
      const message = raw === SIGNIN_TEXT.badPassword ? t("signinBadPassword") : raw === SIGNIN_TEXT.failed ? t("signinFailed") : raw;
      this.signin.value = { ...this.signin.value, busy: false, password: "", label: "", error: message };
      return;
    }
    if (emailNotVerified(answer)) {
      this.openVerifyEmail(answer, user, password);
      return;
    }
    if (!isAllowed(answer)) {
      const accepted = answer;
      // The dialog hands back the answer with the agreements marked accepted.
      this.openDialog("legal", { answer: accepted }, (result) => void this.completeSignin(asRecord(result?.answer ?? accepted)));
      this.signin.value = { ...this.signin.value, busy: false, label: "" };
      return;
    }
    await this.completeSignin(answer);
  }

  private openVerifyEmail(answer: Json, user: string, password: string): void {
    const u = asRecord(answer.user);
    this.signin.value = { ...this.signin.value, busy: false, label: "" };
    this.openDialog("verify-email", {
      userCode: str(u.user_code) || str(answer.userCode) || user.trim().toUpperCase(),
      email: str(u.email) || str(answer.email),
      password,
      token: str(answer.verificationToken) || str(answer.access_token),
    }, () => void this.submitSignin());
  }

  /** The sign-in answer accepted: the session is set up and the next screen chosen. */
  async completeSignin(answer: Json): Promise<void> {
    const { local, session } = this.ports;
    const u = asRecord(answer.user);
    const code = (str(u.user_code) || str(u.UserCode) || str(answer.user_code) || str(answer.userCode)
      || this.signin.value.user).trim().toUpperCase();
    const name = str(u.user_name) || str(u.UserName) || str(answer.user_name) || str(answer.userName) || code;

    const previous = local.getItem(KEY.lastUserCode);
    if (previous && previous !== code) this.forgetPreviousUser();
    batch(() => {
      this.userCode.value = code;
      this.userName.value = name;
    });
    local.setItem(KEY.lastUserCode, code);
    local.setItem(KEY.lastUserName, name);
    void this.refreshUserInfo();

    if (answer.quor_assets ?? u.quor_assets) {
      const assets = JSON.stringify(parseMaybe(answer.quor_assets ?? u.quor_assets));
      local.setItem(scoped.activeAssets(code), assets);
      local.setItem(KEY.activeAssets, assets);
    }
    const settings = asRecord(parseMaybe(answer.settings ?? u.settings));
    if (Object.keys(settings).length > 0) {
      local.setItem(scoped.settings(code), JSON.stringify(settings));
      local.setItem(KEY.settings, JSON.stringify(settings));
      if (settings.tradingParams) local.setItem(scoped.tradingParams(code), JSON.stringify(settings.tradingParams));
      const stored = toPageLang(settings.language);
      if (!this.explicitLanguage && stored && stored !== this.lang.value) this.applyLanguage(stored);
    }
    void this.saveLanguage(code, this.lang.value);

    // Keys saved in the credentials dialog of this sign-in are fresher than the answer, which
    // the dialog's own sign-in fetched before they were saved.
    const hasKeys = this.dialogKeyState(code) ?? answerHasApiKey(answer);
    local.setItem(scoped.hasApiKey(code), String(hasKeys));
    local.setItem(KEY.apiKeyFlag, String(hasKeys));
    answer.is_api_key = hasKeys;
    this.isPaper.value = !hasKeys;

    const token = str(answer.access_token) || str(answer.token);
    this.setToken(token || undefined);
    this.authData = { ...answer, token: token || "launcher_auth", access_token: token || "launcher_auth" };
    this.writeHandOverKeys();
    if (str(answer.version)) local.setItem(KEY.userVersion, str(answer.version));
    if (this.signin.value.remember) {
      // The password is never kept: only who signed in.
      local.setItem(KEY.rememberedLogin, JSON.stringify({ userCode: code, userName: name }));
    } else {
      local.removeItem(KEY.rememberedLogin);
    }

    await this.ensureDeviceId();
    const synced = await this.syncSettings(code);
    if (synced && this.authData) {
      this.authData = { ...this.authData, settings: synced };
      this.writeHandOverKeys();
    }
    applyPaperMode(local, this.isPaper.value, code, this.deviceId.value || undefined);
    if (this.deviceId.value && settings.tradingParams) {
      local.setItem(scoped.tradingParams(this.deviceId.value), JSON.stringify(settings.tradingParams));
    }

    const target = this.update.value.version || local.getItem(KEY.targetVersion) || "";
    if (target && this.version.value && compareVersions(target, this.version.value) > 0) {
      this.signin.value = { ...this.signin.value, label: t("signinInstalling", { version: target }) };
      if (await this.triggerUpdate(target)) return;
    }

    const bridge = this.ports.parent?.bridge();
    if (bridge?.preHydrateSession) {
      try { await bridge.preHydrateSession(this.authData, this.deviceId.value); } catch { /* the message below still tells */ }
    } else {
      this.ports.parent?.post({ type: "LAUNCHER_USER_AUTHENTICATED", authData: this.authData, userCode: code, userName: name, deviceId: this.deviceId.value });
    }

    const live = await this.findLiveService(60_000, true);
    void this.call("update_user_login_status_in_database", { userCode: code, isActive: live !== undefined, isUser: true, deviceId: this.deviceId.value || null });
    void this.ports.sync.updateStatus(code, { userCode: code, UserCode: code, isActive: live !== undefined, isUser: true, deviceId: this.deviceId.value || null }, 3000);

    this.signin.value = { ...this.signin.value, busy: false, password: "", label: "" };
    if (live) {
      this.platform.value = live.platform;
      this.activeHost.value = live.platform;
      this.coreRunning.value = true;
      this.storePlatform(live.platform);
      if (validDeviceId(live.deviceId)) this.setDeviceId(live.deviceId);
      if (live.panel === "PWA") this.controllerTracker = new ControllerTracker("PWA", this.ports.clock.now());
      this.showControl();
    } else {
      // Whatever the monitor saw before the user was known is not this user's service.
      batch(() => {
        this.coreRunning.value = false;
        this.activeHost.value = undefined;
      });
      this.localMisses = new MissCounter(2);
      this.platform.value = "LOCAL";
      this.storePlatform("LOCAL");
      this.screen.value = "platform";
    }
  }

  /**
   * The user's settings: the cloud, else the program, else the core, else what is stored. Found
   * settings are stored under both keys with their trading parameters and handed to the core.
   */
  async syncSettings(user: string = this.userCode.value): Promise<Json | undefined> {
    if (!user) return undefined;
    const { local } = this.ports;
    const device = this.deviceId.value || undefined;
    const token = this.sessionToken();
    const asSettings = (v: unknown): Json | undefined => {
      const r = asRecord(parseMaybe(v));
      return Object.keys(r).length > 0 ? r : undefined;
    };
    let settings: Json | undefined;
    // Not tried again here: the program's own read below is the next source.
    const cloud = await this.ports.cloud.request<Json>("/api/user", { query: { op: "quorvel-settings", userCode: user, deviceId: device }, limitMs: 4000, retries: 0 });
    if (cloud.ok) settings = asSettings(cloud.value?.settings ?? cloud.value?.Settings);
    if (!settings) {
      const fromProgram = asRecord(await this.call("load_user_settings", { userCode: user, token: token ?? null }));
      settings = asSettings(fromProgram.settings ?? fromProgram.Settings ?? (Object.keys(fromProgram).length > 0 ? fromProgram : undefined));
    }
    if (!settings) {
      const fromCore = await this.ports.core.get<Json>("/api/user-settings", 2500);
      if (fromCore.ok) settings = asSettings(fromCore.value?.settings ?? fromCore.value);
    }
    settings ??= asSettings(local.getItem(scoped.settings(user)));
    if (!settings) return undefined;
    if (this.explicitLanguage) settings = { ...settings, language: this.lang.value };
    else {
      const lang = toPageLang(settings.language);
      if (lang && lang !== this.lang.value) this.applyLanguage(lang);
    }
    const text = JSON.stringify(settings);
    local.setItem(scoped.settings(user), text);
    local.setItem(KEY.settings, text);
    const params = asRecord(settings.tradingParams ?? settings);
    const paramsText = JSON.stringify(params);
    local.setItem(scoped.tradingParams(user), paramsText);
    if (device) local.setItem(scoped.tradingParams(device), paramsText);
    for (const key of ["freshnessDuration", "assetFreshnessDuration", "freshnessCountdownInitial", "upperVolumeLimitPerOrder",
      "upperVolumeLimitPerBuyOrder", "pnlPercentage"]) {
      if (params[key] !== undefined && params[key] !== null) local.setItem(key, String(params[key]));
    }
    if (typeof settings.isPaperTrading === "boolean") {
      local.setItem(KEY.paperMode, String(settings.isPaperTrading));
      if (device) local.setItem(scoped.paper(device), String(settings.isPaperTrading));
    }
    if (settings.occasionThresholdLevel !== undefined) {
      local.setItem("quorvel_occasion_threshold_level", String(settings.occasionThresholdLevel));
      local.setItem("pwa_occasion_threshold_level", String(settings.occasionThresholdLevel));
    }
    const demand = asRecord(settings.spotMarketDemand);
    if (demand.requested === true) local.setItem(scoped.spotDemand(user), JSON.stringify(demand));
    else {
      // A demand recorded here that the cloud does not hold yet joins the settings and goes up again.
      const stored = this.storedSpotDemand(user);
      if (stored) {
        settings = { ...settings, spotMarketDemand: stored };
        const merged = JSON.stringify(settings);
        local.setItem(scoped.settings(user), merged);
        local.setItem(KEY.settings, merged);
        void this.pushSpotDemand(user, stored);
      }
    }
    await this.ports.core.command("updateSettings", {}, 1500, { settings: settings.tradingParams ?? settings });
    return settings;
  }

  private forgetPreviousUser(): void {
    const { local } = this.ports;
    batch(() => {
      this.coreRunning.value = false;
      this.activeHost.value = undefined;
      this.deviceId.value = "";
    });
    for (const key of USER_SWITCH_KEYS) local.removeItem(key);
    const doomed: string[] = [];
    for (let i = 0; i < local.length; i++) {
      const key = local.key(i);
      if (key && USER_SWITCH_PREFIXES.some((p) => key.startsWith(p))) doomed.push(key);
    }
    for (const key of doomed) local.removeItem(key);
  }

  private async refreshUserInfo(): Promise<void> {
    const code = this.userCode.value;
    let info = asRecord(await this.call("get_user_info_from_database", { userCode: code }));
    if (Object.keys(info).length === 0) {
      const cloud = await this.ports.sync.userInfo(code, false, 4000);
      if (!cloud.ok) return;
      info = asRecord(cloud.value?.data ?? cloud.value);
    }
    const user = asRecord(info.user ?? info);
    const name = str(user.user_name) || str(user.UserName) || str(user.userName);
    if (name && code === this.userCode.value) {
      this.userName.value = name;
      this.ports.local.setItem(KEY.lastUserName, name);
    }
    const flag = ["is_api_key", "IsApiKey", "isApiKey"].find((k) => k in user);
    if (flag) this.ports.local.setItem(scoped.hasApiKey(code), String(truthyFlag(user[flag])));
  }

  private writeHandOverKeys(): void {
    const { session } = this.ports;
    if (this.authData) session.setItem(KEY.authData, JSON.stringify(this.authData));
    session.setItem(KEY.authorized, "true");
    session.setItem(KEY.launcherUserCode, this.userCode.value);
    session.setItem(KEY.launcherUserName, this.userName.value);
  }

  private setDeviceId(id: string): void {
    const device = id.trim().toUpperCase();
    this.deviceId.value = device;
    const { local } = this.ports;
    local.setItem(KEY.deviceId, device);
    local.setItem(KEY.permanentDeviceId, device);
    if (this.userCode.value) local.setItem(scoped.deviceId(this.userCode.value), device);
  }

  /** Device secrets stay in memory and session storage; the program keeps them sealed. */
  private keepDeviceSecret(device: string, secret: string): void {
    this.ports.session.setItem(scoped.deviceSecret(device), secret);
    this.ports.session.setItem(KEY.deviceSecret, secret);
    void this.call("save_device_secret_cmd", { deviceId: device, secret });
  }

  async deviceSecret(device: string | undefined): Promise<string | undefined> {
    const id = device || this.deviceId.value;
    const have = id ? this.ports.session.getItem(scoped.deviceSecret(id)) : this.ports.session.getItem(KEY.deviceSecret);
    if (have) return have;
    if (!id) return undefined;
    const answer = await this.call("get_device_secret_cmd", { deviceId: id });
    const secret = typeof answer === "string" ? answer : str(asRecord(answer).secret) || str(asRecord(answer).deviceSecret);
    if (secret) {
      this.ports.session.setItem(scoped.deviceSecret(id), secret);
      return secret;
    }
    return undefined;
  }

  /** The user's permanent device id (and its secret), from the program or the cloud. */
  async ensureDeviceId(fromControl = false): Promise<string | undefined> {
    const code = this.userCode.value;
    if (!code) return undefined;
    const preferred = this.storedDeviceId(code) || null;
    const args: Record<string, unknown> = { userCode: code, deviceId: preferred };
    if (fromControl) Object.assign(args, { user_code: code, device_id: preferred, language: this.lang.value });
    let answer = asRecord(await this.call("ensure_device_id_proxy", args));
    if (!validDeviceId(answer.deviceId)) {
      const cloud = await this.ports.cloud.sync<Json>("ensureDeviceId",
        { userCode: code, deviceId: preferred ?? undefined, language: fromControl ? this.lang.value : undefined }, { limitMs: 4000 });
      if (cloud.ok) answer = asRecord(cloud.value);
    }
    if (validDeviceId(answer.deviceId)) {
      this.setDeviceId(answer.deviceId);
      if (str(answer.deviceSecret)) this.keepDeviceSecret(this.deviceId.value, str(answer.deviceSecret));
    } else if (preferred) {
      this.setDeviceId(preferred);
    }
    return this.deviceId.value || undefined;
  }

  // ---------------------------------------------------------------- services

  /**
   * The user's live service: a remote one reported by the heartbeat (else the cloud), or a
   * local core that answers and belongs to the user.
   */
  async findLiveService(staleMs: number, doubleCheck: boolean): Promise<{ platform: Platform; deviceId?: string; panel?: string } | undefined> {
    const code = this.userCode.value;
    // The local core is asked beside the remote report (both only read); a live remote
    // service still comes first.
    const tries = doubleCheck ? 2 : 1;
    const localCore = (async (): Promise<CoreRecord | undefined> => {
      for (let i = 0; i < tries; i++) {
        const status = await this.ports.core.get<CoreRecord>("/api/status", 2500);
        if (status.ok && isRunning(status.value) && belongsToUser(asRecord(status.value), this.pageUser())) {
          return asRecord(status.value) as CoreRecord;
        }
        if (i + 1 < tries) await sleep(200, this.ports.clock);
      }
      return undefined;
    })();
    let report = asRecord(await this.call("check_engine_heartbeat", { userCode: code }));
    if (Object.keys(report).length === 0) {
      const cloud = await this.ports.sync.engineStatus(code, undefined, this.deviceId.value || undefined, 3000, this.ports.clock.now());
      if (cloud.ok) report = asRecord(cloud.value);
    }
    const host = str(report.hostType || report.platform).toUpperCase();
    if ((host === "VDS" || host === "PI") && remoteLive(report as RemoteReport, this.ports.clock.now(), staleMs)) {
      return { platform: host, deviceId: str(report.deviceId), panel: str(report.activePanel || report.activeController) };
    }
    const rec = await localCore;
    if (!rec) return undefined;
    this.adopt(rec);
    return { platform: "LOCAL", deviceId: rec.deviceId, panel: rec.activePanel ?? rec.activeController };
  }

  private pageUser() {
    return { userCode: this.userCode.value, userName: this.userName.value, deviceId: this.deviceId.value };
  }

  private adopt(record: CoreRecord): void {
    const code = adoptedUserCode(record, this.pageUser());
    if (code) this.userCode.value = code;
  }

  private storePlatform(platform: Platform): void {
    const vds = platform === "VDS" ? "true" : "false";
    for (const store of [this.ports.local, this.ports.session]) store.setItem(KEY.vdsMode, vds);
    this.ports.local.setItem(KEY.operatingMode, platform);
    this.ports.local.setItem(KEY.servicePlatform, platform);
    this.ports.local.setItem(KEY.serviceHost, platform);
  }

  // ---------------------------------------------------------------- market and platform

  choosePlatform(platform: Platform): void {
    this.platform.value = platform;
    this.storePlatform(platform);
    this.platformView.value = { ...this.platformView.value, notice: platform === "PI" ? "coming-soon" : "" };
  }

  /** The confirm button's meaning for the chosen platform. */
  platformAction(): "logout" | "proceed" | "switch" | "start" {
    if (!this.userCode.value || !this.deviceId.value) return "logout";
    const host = this.coreRunning.value ? this.activeHost.value : undefined;
    if (host === this.platform.value) return "proceed";
    if (host !== undefined) return "switch";
    return "start";
  }

  chooseSpot(): void {
    this.platformView.value = { ...this.platformView.value, notice: "spot" };
  }

  async requestSpot(): Promise<void> {
    const code = this.userCode.value || "GUEST";
    const demand = { requested: true, requestedAt: new Date(this.ports.clock.now()).toISOString(), language: this.lang.value, userCode: code };
    const { local } = this.ports;
    local.setItem(scoped.spotDemand(code), JSON.stringify(demand));
    for (const key of [KEY.settings, scoped.settings(code)]) {
      const s = asRecord(parseMaybe(local.getItem(key)));
      local.setItem(key, JSON.stringify({ ...s, spotMarketDemand: demand }));
    }
    this.platformView.value = { ...this.platformView.value, notice: "spot-done" };
    await this.pushSpotDemand(code, demand);
  }

  /** The spot-market demand recorded for a user, when it was requested. */
  private storedSpotDemand(user: string): Json | undefined {
    const demand = asRecord(parseMaybe(this.ports.local.getItem(scoped.spotDemand(user))));
    return demand.requested === true ? demand : undefined;
  }

  private async pushSpotDemand(user: string, demand: Json): Promise<void> {
    await this.ports.cloud.request("/api/user", {
      query: { op: "quorvel-settings", userCode: user, deviceId: this.deviceId.value || undefined },
      method: "POST", body: { settings: { spotMarketDemand: demand } }, limitMs: 4000,
    });
  }

  async continuePlatform(): Promise<void> {
    if (this.platformView.value.busy) return;
    if (!this.userCode.value || !this.deviceId.value) {
      await this.logoutAndRestart();
      return;
    }
    this.platformView.value = { ...this.platformView.value, busy: true, notice: "" };
    try {
      const chosen = this.platform.value;
      const live = await this.findLiveService(60_000, true);
      if (live && live.platform !== chosen) {
        this.openDialog("service-switch", { from: live.platform, to: chosen, userCode: this.userCode.value, deviceId: this.deviceId.value },
          () => void this.runStartup());
        return;
      }
      if (!live && chosen === "LOCAL") {
        const status = await this.ports.core.get<CoreRecord>("/api/status", 2500);
        if (status.ok && !belongsToUser(asRecord(status.value), this.pageUser(), "loose")) {
          const other = str(asRecord(status.value).userName) || str(asRecord(status.value).userCode) || "?";
          this.platformView.value = { ...this.platformView.value, notice: "conflict", conflictUser: other };
          return;
        }
      }
      if (live) {
        this.activeHost.value = live.platform;
        this.coreRunning.value = true;
        this.showControl();
        return;
      }
      if (chosen === "VDS") {
        this.openDialog("remote-setup", { userCode: this.userCode.value, deviceId: this.deviceId.value }, () => void this.runStartup());
        return;
      }
      if (chosen === "PI") {
        this.platformView.value = { ...this.platformView.value, notice: "coming-soon" };
        return;
      }
      this.storePlatform(chosen);
      void this.runStartup();
    } finally {
      this.platformView.value = { ...this.platformView.value, busy: false };
    }
  }

  // ---------------------------------------------------------------- start-up and activation

  async runStartup(): Promise<void> {
    const platform = this.platform.value;
    const labels = stepLabels(platform, (k) => t(k));
    batch(() => {
      this.screen.value = "startup";
      this.steps.value = labels.map((label) => ({ label, state: "pending", text: "" }));
      this.startup.value = { running: true, error: "", failedStep: 0, gate: false, done: false };
      this.flags.value = { real: false, tws: false, aws: false, db: false };
      this.checking.value = true;
    });
    const bridge = this.ports.parent?.bridge();
    const ports: StartupPorts = {
      platform,
      userCode: this.userCode.value,
      userName: this.userName.value,
      deviceId: this.deviceId.value,
      language: this.lang.value,
      isPaper: this.isPaper.value,
      token: this.sessionToken(),
      coreRunning: platform === "LOCAL" && this.coreRunning.value && this.activeHost.value === "LOCAL",
      clock: this.ports.clock,
      local: this.ports.local,
      invoke: (name, args) => withTimeLimit(this.ports.invoke(name, args), name === "start_local_service" ? TIMER.startLimit : 15_000,
        `${name}: no answer`, this.ports.clock),
      core: this.ports.core,
      sync: this.ports.sync,
      binance: this.ports.binance,
      touchUser: async () => { await this.ports.sync.userInfo(this.userCode.value, true, 3000); },
      ensureDeviceId: () => this.ensureDeviceId(),
      pageEvent: this.ports.pageEvent,
      authQuorAssets: this.authData?.quor_assets ?? asRecord(this.authData?.user).quor_assets,
      t: (key, slots) => t(key, slots),
    };
    if (bridge?.executeInitializationStep) {
      const step = bridge.executeInitializationStep.bind(bridge);
      ports.parentStep = async (mode, n, user, device) => step(mode, n, user, device);
    }
    const outcome = await runStartup(ports, {
      step: (index, view) => {
        const next = [...this.steps.value];
        const cur = next[index];
        if (cur) next[index] = { ...cur, ...view };
        this.steps.value = next;
      },
      indicator: (name: IndicatorName, ok: boolean) => {
        this.flags.value = { ...this.flags.value, [name]: ok };
      },
    });
    if (!outcome.ok) {
      this.startup.value = { running: false, error: outcome.error, failedStep: outcome.step, gate: outcome.gate, done: false };
      return;
    }
    this.checking.value = false;
    this.startup.value = { running: false, error: "", failedStep: 0, gate: false, done: true };
    await sleep(800, this.ports.clock);
    await this.activate();
  }

  /** The engine switches after a passed start-up; then the control screen. */
  async activate(): Promise<void> {
    const { local } = this.ports;
    const code = this.userCode.value;
    const aging = local.getItem(SWITCH_KEYS.aging[0]) !== "false";
    const counter = aging && local.getItem(SWITCH_KEYS.order[0]) === "true";
    for (const key of SWITCH_KEYS.algo) local.setItem(key, "true");
    for (const key of SWITCH_KEYS.aging) local.setItem(key, String(aging));
    for (const key of SWITCH_KEYS.order) local.setItem(key, String(counter));
    local.setItem(KEY.algoActivated, "true");
    local.setItem(KEY.startupDone, "true");
    const now = this.ports.clock.now();
    const params = { ...asRecord(parseMaybe(local.getItem(scoped.tradingParams(code)))), ...TRADING_PARAM_DEFAULTS, lastFilledOrderTime: now };
    const paramsText = JSON.stringify(params);
    for (const key of [scoped.tradingParams(code), KEY.tradingParams, KEY.tradingParamsPlain,
      ...(this.deviceId.value ? [scoped.tradingParams(this.deviceId.value)] : [])]) local.setItem(key, paramsText);
    const platform = this.platform.value;
    batch(() => {
      this.activeHost.value = platform;
      if (platform === "LOCAL") this.coreRunning.value = true;
    });
    const payload = {
      userCode: code, algoActive: true, agingEnabled: aging, counterEnabled: counter, resetAlgoSliders: true,
      lastFilledOrderTime: now, isPaperTrading: this.isPaper.value,
    };
    const status = await this.ports.core.get<CoreRecord>("/api/status", 800);
    const ours = status.ok && belongsToUser(asRecord(status.value), this.pageUser(), "activation");
    const assets = parseMaybe(local.getItem(scoped.activeAssets(code)));
    if (ours) {
      await this.ports.core.command("UPDATE_ALGO_SETTINGS", payload, 1500, { userCode: code });
      if (assets && typeof assets === "object") await this.ports.core.post("/api/assets", assets, 1500);
    }
    const device = this.deviceId.value;
    if (device) {
      const id = launchCommandId(now, this.ports.random);
      void this.ports.sync.command(device, "UPDATE_ALGO_SETTINGS", payload, id, now);
      if (assets) void this.ports.sync.command(device, "UPDATE_ASSETS", { assets, userCode: code }, `${id}-assets`, now);
      const state = {
        userCode: code, autoAlgoMode: true, isAgingOrderPriceCheckEnabled: aging, autoOrderEnabled: counter,
        tradingParams: params, language: this.lang.value, isPaperTrading: this.isPaper.value, status: "online",
        ...(this.isPaper.value ? { balance: Number(local.getItem(KEY.paperBalance) ?? "1000") } : {}),
      };
      void this.ports.sync.push(device, { ...state, miniState: { ...state, settings: { ...params, language: this.lang.value } } });
    }
    void this.ports.sync.heartbeat(code, platform, "RUNNING", device || undefined);
    void this.call("update_user_login_status_in_database", { userCode: code, isActive: true, isUser: true, deviceId: device || null });
    void this.ports.sync.updateStatus(code, { userCode: code, UserCode: code, isActive: true, isUser: true, deviceId: device || null }, 3000);
    this.ports.parent?.post({ type: "START_ENGINE", mode: platform, userCode: code, deviceId: device, algoActive: true, agingEnabled: aging, counterEnabled: counter });
    this.showControl();
  }

  /** "🛑 Exit Completely": stop what this page started, tell the cloud, back to sign-in. */
  async exitCompletely(): Promise<void> {
    const code = this.userCode.value;
    const device = this.deviceId.value;
    const local = this.platform.value === "LOCAL";
    if (local) {
      try { await withTimeLimit(this.ports.invoke("stop_local_service", { userCode: code, deviceId: device || undefined }), TIMER.exitLimit, "stop_local_service: no answer", this.ports.clock); } catch { /* reported below by the monitor */ }
    }
    const remoteStays = !local && this.coreRunning.value;
    void this.ports.sync.updateStatus(code, { userCode: code, isActive: remoteStays, isUser: false, force: local, deviceId: device || null }, 3000);
    if (local && device) {
      const at = new Date(this.ports.clock.now()).toISOString();
      const offline = { status: "offline", active: false, serviceStopped: true, activeController: null, autoAlgoMode: false, isAgingOrderPriceCheckEnabled: false, autoOrderEnabled: false, botStatus: "PAUSED" };
      void this.ports.sync.heartbeat(code, "LOCAL", "STOPPED", device);
      void this.ports.sync.push(device, {
        ...offline, miniState: offline,
        commandQueue: ["service_stopped", "force_logout", "disconnect"].map((cmd) => ({ cmd, reason: "user_exit", timestamp: at })),
        lastSeen: this.ports.clock.now(),
      }, 3000);
      void this.ports.sync.resetActivePanel(code, device, 3000);
    }
    this.returnToLogin();
  }

  // ---------------------------------------------------------------- control screen

  showControl(): void {
    const { local } = this.ports;
    this.screen.value = "control";
    this.checking.value = false;
    local.removeItem(KEY.forceStep1);
    const storedPlatform = local.getItem(KEY.operatingMode);
    const platform = this.activeHost.value ?? (isPlatform(storedPlatform) ? storedPlatform : undefined)
      ?? (local.getItem(KEY.vdsMode) === "true" ? "VDS" : this.platform.value);
    this.platform.value = platform;
    this.storePlatform(platform);
    if (!this.userCode.value) this.userCode.value = local.getItem(KEY.lastUserCode) ?? "";
    if (!this.userName.value) this.userName.value = local.getItem(KEY.lastUserName) ?? "";
    if (!this.deviceId.value) this.deviceId.value = this.storedDeviceId(this.userCode.value);
    const panel = local.getItem(KEY.trulyActivePanel);
    if (panel === "PWA" || panel === "DESKTOP") this.controller.value = panel;
    this.cancel(this.liveChecker);
    this.liveChecker = this.every(TIMER.liveChecker, () => void this.liveCheck());
    void this.liveCheck();
    void this.ensureDeviceId(true);
    if (platform === "LOCAL" && !this.coreRunning.value) {
      void this.call("start_local_service", { userCode: this.userCode.value, deviceId: this.deviceId.value, isPaper: this.isPaper.value, language: this.lang.value });
    }
    if (local.getItem(KEY.selectedPanel) !== "DESKTOP") this.startConnectListener();
    void this.checkUpdates();
  }

  private returnToControl(): void {
    const { local, session } = this.ports;
    session.removeItem(KEY.returnToStep3);
    session.removeItem(KEY.targetStep);
    local.removeItem(KEY.returnToStep3);
    local.removeItem(KEY.forceStep1);
    this.dropParams(["step", "from"]);
    session.setItem(KEY.splashShown, "true");
    this.restoreSession();
    this.coreRunning.value = true;
    this.userCode.value = session.getItem(KEY.launcherUserCode) ?? local.getItem(KEY.lastUserCode) ?? str(this.context.userCode);
    this.userName.value = session.getItem(KEY.launcherUserName) ?? local.getItem(KEY.lastUserName) ?? str(this.context.userName);
    const host = str(this.context.hostType).toUpperCase();
    const stored = local.getItem(KEY.operatingMode);
    const platform: Platform = isPlatform(host) ? host : isPlatform(stored) ? stored : "LOCAL";
    this.platform.value = platform;
    this.activeHost.value = platform;
    const device = this.storedDeviceId(this.userCode.value) || str(this.context.deviceId);
    if (validDeviceId(device)) this.deviceId.value = device.toUpperCase();
    this.isPaper.value = !hasApiKey(local, this.userCode.value, this.dialogKeyState(this.userCode.value), asRecord(this.authData?.user));
    if (this.context.activePanel === "PWA") this.controller.value = "PWA";
    this.showControl();
  }

  /** Started from the tray: straight to the control screen of the running core. */
  private async openFromTray(): Promise<boolean> {
    // A core the program already saw running needs one look; otherwise it may still be coming up.
    const tries = this.context.localRunning === true ? 1 : 10;
    let record: CoreRecord | undefined;
    for (let i = 0; i < tries; i++) {
      const status = await this.ports.core.get<CoreRecord>("/api/status", 1500);
      if (status.ok && (isRunning(status.value) || str(asRecord(status.value).userCode))) {
        record = asRecord(status.value) as CoreRecord;
        break;
      }
      if (i + 1 < tries) await sleep(200, this.ports.clock);
    }
    if (!record && this.context.localRunning === true && str(this.context.userCode)) {
      record = {
        userCode: str(this.context.userCode), userName: str(this.context.userName), deviceId: str(this.context.deviceId),
        activePanel: str(this.context.activePanel), hostType: str(this.context.hostType) || "LOCAL",
      };
    }
    if (!record) return false;
    this.takeCoreRecord(record);
    return true;
  }

  private takeCoreRecord(record: CoreRecord): void {
    this.ports.session.setItem(KEY.splashShown, "true");
    this.restoreSession();
    this.userCode.value = str(record.userCode).toUpperCase() || this.ports.local.getItem(KEY.lastUserCode) || "";
    this.userName.value = str(record.userName) || this.ports.local.getItem(KEY.lastUserName) || this.userCode.value;
    if (validDeviceId(record.deviceId)) this.setDeviceId(record.deviceId);
    const mode = str(record.mode).toUpperCase() || str(record.hostType).toUpperCase();
    const platform: Platform = isPlatform(mode) ? mode : "LOCAL";
    this.platform.value = platform;
    this.activeHost.value = platform;
    this.coreRunning.value = true;
    this.isPaper.value = !hasApiKey(this.ports.local, this.userCode.value, this.dialogKeyState(this.userCode.value), asRecord(this.authData?.user));
    if (record.activePanel === "PWA" || record.activeController === "PWA") this.controller.value = "PWA";
    this.showControl();
  }

  /** After an update restart: back to where the user was, without a new sign-in. */
  private async resumeAfterUpdate(): Promise<boolean> {
    const { local } = this.ports;
    local.removeItem(KEY.postUpdatePending);
    this.dropParams(["post_update"]);
    if (this.version.value) this.update.value = { kind: "updated", version: this.version.value };
    let saved = asRecord(this.context.savedTokenData);
    if (!str(saved.access_token)) saved = asRecord(await this.call("auth_load_token"));
    const code = (str(saved.user_code) || local.getItem(KEY.lastUserCode) || "").toUpperCase();
    if (!code) return false;
    this.ports.session.setItem(KEY.splashShown, "true");
    const name = str(saved.user_name) || local.getItem(KEY.lastUserName) || code;
    this.userCode.value = code;
    this.userName.value = name;
    const token = str(saved.access_token) || "launcher_auth";
    this.setToken(token === "launcher_auth" ? undefined : token);
    const hasKeys = truthyFlag(saved.is_api_key);
    this.authData = {
      token, access_token: token, refresh_token: str(saved.refresh_token),
      user: { user_code: code, UserCode: code, user_name: name, UserName: name, is_allowed: truthyFlag(saved.is_allowed) ? 1 : 0,
        IsAllowed: truthyFlag(saved.is_allowed) ? 1 : 0, is_api_key: hasKeys ? 1 : 0, IsApiKey: hasKeys ? 1 : 0 },
    };
    this.writeHandOverKeys();
    this.isPaper.value = !hasApiKey(local, code, this.dialogKeyState(code), asRecord(this.authData.user));
    await this.ensureDeviceId();
    const stored = local.getItem(KEY.operatingMode);
    this.platform.value = isPlatform(stored) ? stored : "LOCAL";
    if (this.platform.value === "LOCAL") {
      for (let i = 0; i < 12; i++) {
        const status = await this.ports.core.get<CoreRecord>("/api/status", 1500);
        const rec = asRecord(status.ok ? status.value : undefined) as CoreRecord;
        if (status.ok && belongsToUser(rec, this.pageUser(), "loose")
          && (str(rec.status).toLowerCase() === "online" || str(rec.status).toLowerCase() === "running" || rec.active === true)) {
          this.activeHost.value = "LOCAL";
          this.coreRunning.value = true;
          this.showControl();
          return true;
        }
        await sleep(250, this.ports.clock);
      }
    } else {
      const remote = await this.ports.sync.engineStatus(code, this.platform.value, this.deviceId.value || undefined, 3000, this.ports.clock.now());
      const r = asRecord(remote.ok ? remote.value : undefined);
      if (r.active === true && (str(r.hostType) === this.platform.value || str(r.platform) === this.platform.value)) {
        this.activeHost.value = this.platform.value;
        this.coreRunning.value = true;
        this.showControl();
        return true;
      }
    }
    this.screen.value = "platform";
    await this.continuePlatform().catch(() => this.showControl());
    return true;
  }

  private async liveCheck(): Promise<void> {
    if (this.stopping || this.screen.value !== "control") return;
    await Promise.all([this.readController(), this.readBotState()]);
  }

  async readController(): Promise<void> {
    if (this.controllerLookup) return;
    this.controllerLookup = true;
    try {
      let answer: Panel | null | undefined;
      const pick = (v: unknown): Panel | null | undefined => (v === "PWA" || v === "DESKTOP" ? v : undefined);
      if (this.platform.value === "LOCAL") {
        // This window is the desktop's: its reads count as the desktop's sign of life, so a
        // core with no mobile panel about reports the desktop in control.
        const status = await this.ports.core.get<CoreRecord>("/api/status?panel=DESKTOP", 3000);
        if (status.ok) {
          const rec = asRecord(status.ok ? status.value : undefined) as CoreRecord;
          if (!rec.userCode || !this.userCode.value || belongsToUser(rec, this.pageUser())) answer = pick(rec.activePanel) ?? null;
        }
      } else if (this.deviceId.value) {
        const got = await this.ports.sync.getController(this.userCode.value, this.deviceId.value, 4000);
        answer = got.ok ? pick(got.value?.activeController) : undefined;
        if (answer === undefined) {
          const pulled = await this.ports.sync.pull(this.deviceId.value, "launcher_status", 6000, this.ports.clock.now());
          if (pulled.ok) {
            const v = asRecord(pulled.value);
            answer = pick(v.activeController) ?? pick(asRecord(v.data).activeController) ?? pick(asRecord(asRecord(v.data).miniState).activeController) ?? null;
          }
        }
      }
      const panel = this.controllerTracker.poll(answer, this.ports.clock.now());
      this.controller.value = panel;
      const { local } = this.ports;
      if (panel) {
        local.setItem(KEY.trulyActivePanel, panel);
        local.setItem(KEY.activeController, panel);
        if (panel === "PWA") local.setItem(KEY.pwaControllerActive, "true");
        else local.removeItem(KEY.pwaControllerActive);
      }
    } finally {
      this.controllerLookup = false;
    }
  }

  async readBotState(): Promise<void> {
    if (this.stopping) return;
    let answer: boolean | undefined;
    let down = false;
    if (this.platform.value === "LOCAL") {
      const status = await this.ports.core.get<CoreRecord>("/api/status", 4500);
      if (status.ok) {
        const rec = asRecord(status.ok ? status.value : undefined) as CoreRecord;
        if (belongsToUser(rec, this.pageUser()) || !this.userCode.value) {
          answer = rec.botActive ?? rec.autoAlgoMode ?? rec.autoOrderEnabled;
        }
      } else if (!this.coreRunning.value) {
        down = true;
      }
    } else if (this.deviceId.value) {
      const pulled = await this.ports.sync.pull(this.deviceId.value, "launcher_bot_status", 5000, this.ports.clock.now());
      if (pulled.ok) {
        const d = asRecord(asRecord(pulled.value).data ?? pulled.value);
        if (d.coreLive !== true || str(d.status) === "offline" || d.serviceStopped === true) answer = false;
        else {
          const v = d.botActive ?? d.autoAlgoMode ?? d.autoOrderEnabled;
          answer = typeof v === "boolean" ? v : undefined;
        }
      }
    }
    if (this.toggleBusy.value) return;
    this.bot.value = this.botTracker.poll(typeof answer === "boolean" ? answer : undefined, down);
  }

  /** Pause (after the open-position check) or resume the bot. */
  async setBot(active: boolean): Promise<void> {
    if (this.toggleBusy.value || this.stopping) return;
    // Busy from the first press on: a second press during the checks below is ignored.
    this.toggleBusy.value = true;
    let toggling = false;
    try {
      if (!active) {
        const positions = await this.openPositions();
        if (positions.length > 0) {
          this.openDialog("open-positions", { count: positions.length, positions, userCode: this.userCode.value, reason: "pause" }, () => void this.toggleBot(false));
          return;
        }
      } else if (!(await this.serviceAlive())) {
        this.notice.value = { kind: "error", lines: [t("botOffline1"), t("botOffline2")] };
        this.bot.value = "PAUSED";
        this.botTracker.set(false);
        return;
      }
      toggling = true;
    } finally {
      if (!toggling) this.toggleBusy.value = false;
    }
    await this.toggleBot(active);
  }

  private async serviceAlive(): Promise<boolean> {
    if (this.platform.value === "LOCAL") {
      const first = await this.ports.core.get<CoreRecord>("/api/status", 600);
      if (first.ok && isRunning(first.value)) return true;
      await this.call("start_local_service", { userCode: this.userCode.value, deviceId: this.deviceId.value, isPaper: this.isPaper.value, language: this.lang.value });
      await sleep(1200, this.ports.clock);
      const second = await this.ports.core.get<CoreRecord>("/api/status", 800);
      return second.ok && isRunning(second.value);
    }
    if (!this.deviceId.value) return false;
    const pulled = await this.ports.sync.pull(this.deviceId.value, "launcher_bot_status", 2000, this.ports.clock.now());
    const d = asRecord(asRecord(pulled.ok ? pulled.value : {}).data ?? (pulled.ok ? pulled.value : {}));
    return pulled.ok && d.coreLive === true && str(d.status) !== "offline" && d.serviceStopped !== true;
  }

  private async toggleBot(active: boolean): Promise<void> {
    this.toggleBusy.value = true;
    this.notice.value = undefined;
    this.botTracker.set(active);
    this.bot.value = active ? "RUNNING" : "PAUSED";
    const now = this.ports.clock.now();
    if (this.platform.value === "LOCAL") await this.ports.core.command("toggleBotActive", { active }, 1200);
    if (this.deviceId.value) {
      const id = launchCommandId(now, this.ports.random);
      await this.ports.sync.command(this.deviceId.value, "toggleBotActive", { active }, id, now, 4000);
      await this.ports.sync.command(this.deviceId.value, "toggleAutoAlgo", { enabled: active }, `${id}-algo`, now, 3000);
      await this.ports.sync.command(this.deviceId.value, "toggleAutoOrder", { enabled: active }, `${id}-order`, now, 3000);
    }
    this.after(1000, () => {
      this.toggleBusy.value = false;
      void this.readBotState();
    });
  }

  /**
   * The open positions the warning shows: the local core's, else those the device publishes
   * (a remote service's, or a local core's that did not answer), else the cached holdings.
   */
  private async openPositions(): Promise<OpenPosition[]> {
    if (this.platform.value === "LOCAL") {
      const positions = await this.ports.core.get<unknown>("/api/positions", 1500);
      const found = positions.ok ? positionsFromCore(positions.value) : [];
      if (found.length) return found;
    }
    if (this.deviceId.value) {
      const pulled = await this.ports.sync.pull(this.deviceId.value, "open_positions", 2000, this.ports.clock.now());
      if (pulled.ok) {
        const top = asRecord(pulled.value);
        const data = asRecord(top.data);
        const found = positionsFromHoldings(data.portfolioHoldings ?? asRecord(data.miniState).portfolioHoldings ?? asRecord(top.miniState).portfolioHoldings);
        if (found.length) return found;
      }
    }
    return positionsFromHoldings(parseMaybe(this.ports.local.getItem("cached_portfolio_holdings")));
  }

  /** "Completely Stop & Terminate Service". */
  async askStopService(): Promise<void> {
    const host = this.activeHost.value ?? this.platform.value;
    const positions = await this.openPositions();
    const go = () => {
      if (host === "VDS") {
        this.openDialog("remote-stop", { hostType: "VDS", userCode: this.userCode.value, deviceId: this.deviceId.value });
        return;
      }
      this.confirmation.value = {
        name: "stop-service",
        lines: [t("serviceStopConfirm1"), t("serviceStopConfirm2")],
        onYes: () => void this.stopService(host),
      };
    };
    if (positions.length > 0) this.openDialog("open-positions", { count: positions.length, positions, userCode: this.userCode.value, reason: "stop" }, go);
    else go();
  }

  private async stopService(host: Platform): Promise<void> {
    this.confirmation.value = undefined;
    this.lockControls(t("stoppingService"), t("pleaseWait"));
    const code = this.userCode.value;
    void this.call("close_pwa_window");
    // The cloud hears of the stop at once: the mobile panel stops showing a live service and
    // the device's queue carries the stop, whatever the local core does.
    const device = this.deviceId.value;
    const at = this.ports.clock.now();
    const reports: Promise<unknown>[] = [];
    if (code) reports.push(this.ports.sync.heartbeat(code, host, "STOPPED", device || undefined));
    if (code && device) {
      const payload = { reason: "user_stop_service", newHost: null, userCode: code, oldHost: host };
      reports.push(this.ports.sync.command(device, "STOP_SERVICE", payload, `stop-svc-${at}`, at, 2500));
      reports.push(this.ports.sync.command(device, "shutdown", payload, `shutdown-${at}`, at, 2500));
      reports.push(this.ports.sync.push(device, { status: "offline", serviceStopped: true, botActive: false, active: false, userCode: code, lastSeen: at }, 2500));
    }
    const reported = Promise.allSettled(reports);
    // A core started by another user of this machine is theirs: this user's stop never ends it.
    const status = await this.ports.core.get<CoreRecord>("/api/status", 800);
    const owner = status.ok ? str(asRecord(status.value).userCode ?? asRecord(status.value).user_code) : "";
    if (!owner || !code || owner.toUpperCase() === code.toUpperCase()) {
      // The local core is ended by the program's own stop (never by a process-name match).
      const stops = Promise.allSettled([
        this.ports.core.post("/api/shutdown", { force: true, reason: "user_stop_service", userCode: code, timestamp: this.ports.clock.now() }, 1000),
        this.ports.core.command("STOP_SERVICE", { force: true, reason: "user_stop_service", userCode: code, hostType: "LOCAL", timestamp: this.ports.clock.now() }, 1000),
        this.call("stop_local_service", { userCode: code, deviceId: this.deviceId.value || undefined }),
      ]);
      await Promise.race([stops, sleep(2500, this.ports.clock)]);
      this.ports.parent?.post({ type: "STOP_LOCAL_ENGINE", userCode: code });
    }
    await Promise.race([reported, sleep(2500, this.ports.clock)]);
    for (const key of [KEY.startupDone, KEY.algoActivated, KEY.trulyActivePanel, KEY.activeController, KEY.pwaControllerActive]) {
      this.ports.local.removeItem(key);
    }
    try {
      await withTimeLimit(this.ports.invoke("exit_app", {
        isVds: host !== "LOCAL", isSessionTakeover: false, hostType: host, deviceId: this.deviceId.value, userCode: code,
        lang: this.lang.value, stopService: true, stop_service: true,
      }), TIMER.exitLimit, "exit_app: no answer", this.ports.clock);
      this.unlockControls();
    } catch (reason) {
      this.unlockControls();
      this.notice.value = { kind: "error", lines: [`${t("serviceStopError")}${errText(reason)}`] };
    }
  }

  lockControls(title: string, subtitle: string): void {
    this.stopping = true;
    this.stopAllTimers();
    this.lock.value = { title, subtitle };
  }

  unlockControls(): void {
    this.stopping = false;
    this.lock.value = undefined;
    this.every(TIMER.heartbeat, () => this.heartbeat());
    this.every(TIMER.coreMonitor, () => void this.monitorCore());
    if (this.screen.value === "control") this.liveChecker = this.every(TIMER.liveChecker, () => void this.liveCheck());
  }

  // ---------------------------------------------------------------- the credentials dialog

  private dialogKeys: { user: string; saved: boolean } | undefined;

  /** What the credentials dialog last found or saved for a user: a source of the key flag. */
  noteDialogKeyState(userCode: string, saved: boolean): void {
    this.dialogKeys = { user: userCode.toUpperCase(), saved };
    if (userCode.toUpperCase() === this.userCode.value.toUpperCase()) {
      this.isPaper.value = !hasApiKey(this.ports.local, this.userCode.value, saved, asRecord(this.authData?.user));
    }
  }

  private dialogKeyState(userCode: string): boolean | undefined {
    return this.dialogKeys && this.dialogKeys.user === userCode.toUpperCase() ? this.dialogKeys.saved : undefined;
  }

  // ---------------------------------------------------------------- pairing

  /**
   * Shows the pairing code on request; it hides itself after 60 s. Its text is never logged.
   * The device code pairs a panel already open; the panel code opens the mobile panel itself.
   */
  async showPairing(mode: PairingMode = this.pairing.value.mode ?? "device"): Promise<void> {
    const device = this.deviceId.value;
    if (!device) {
      this.pairing.value = { shown: true, svg: "", busy: false, mode };
    } else if (mode === "panel") {
      const svg = this.ports.qrSvg(panelPairingText(this.ports.mobilePanelUrl, this.lang.value), { size: 160, margin: 2, errorCorrection: "M" }) ?? "";
      this.pairing.value = { shown: true, svg, busy: false, mode };
    } else {
      this.pairing.value = { ...this.pairing.value, busy: true, mode };
      const secret = await this.deviceSecret(device);
      const svg = this.ports.qrSvg(pairingText(device, secret, this.lang.value), { size: 160, margin: 1, errorCorrection: "L" }) ?? "";
      this.pairing.value = { shown: true, svg, busy: false, mode };
    }
    this.cancel(this.pairingTimer);
    this.pairingTimer = this.ports.clock.setTimeout(() => this.hidePairing(), TIMER.pairingVisible);
    this.timers.add(this.pairingTimer);
  }

  hidePairing(): void {
    this.cancel(this.pairingTimer);
    this.pairingTimer = undefined;
    this.pairing.value = { shown: false, svg: "", busy: false };
  }

  /** The mobile panel's address: the device secret never goes into it. */
  mobilePanelAddress(view: "compact" | "wide", device: string): string {
    const q = new URLSearchParams({
      id: device, userCode: this.userCode.value, mode: this.platform.value, view,
      paper: this.isPaper.value ? "1" : "0", lang: this.lang.value,
    });
    return `${this.ports.mobilePanelUrl.replace(/\/+$/, "")}/?${q.toString()}`;
  }

  async openMobilePanel(view: "compact" | "wide"): Promise<void> {
    const device = this.deviceId.value || this.storedDeviceId(this.userCode.value) || (await this.ensureDeviceId(true)) || "";
    if (!validDeviceId(device)) {
      this.notice.value = { kind: "error", lines: [t("noDeviceForMobile")] };
      return;
    }
    this.setDeviceId(device);
    this.ports.local.setItem(`quorvel_lang_${device}`, this.lang.value);
    this.ports.local.setItem(`quormob_lang_${device}`, this.lang.value);
    void this.saveLanguage(this.userCode.value, this.lang.value);
    const url = this.mobilePanelAddress(view, device);
    try {
      await withTimeLimit(this.ports.invoke("open_pwa_window", { url }), TIMER.commandLimit, "open_pwa_window: no answer", this.ports.clock);
    } catch {
      // No panel window from the program: a plain browser window of the panel's size, else the system's browser.
      const features = view === "wide" ? "popup,fullscreen=yes" : "popup,width=412,height=892";
      if (!this.ports.openWindow?.(url, features)) await this.call("open_url", { url });
    }
  }

  private startConnectListener(): void {
    this.cancel(this.connectListener);
    if (!this.deviceId.value) return;
    this.connectListener = this.every(1500, () => void this.checkConnect());
  }

  private async checkConnect(): Promise<void> {
    const device = this.deviceId.value;
    if (!device || this.stopping) return;
    const got = await this.ports.sync.checkConnectRequest(device, 1500, this.ports.clock.now());
    if (!got.ok || got.value?.success !== true || got.value?.requested !== true) return;
    this.cancel(this.connectListener);
    this.connectListener = undefined;
    await this.ports.sync.ackConnect(device, 3000);
    const { local } = this.ports;
    local.setItem(KEY.trulyActivePanel, "PWA");
    local.setItem(KEY.activeController, "PWA");
    local.setItem(KEY.pwaControllerActive, "true");
    this.writeHandOverKeys();
    this.controller.value = "PWA";
    await this.ports.sync.setController(this.userCode.value, device, "PWA", 5000);
    const host = this.platform.value;
    void this.ports.sync.push(device, { status: "online", coreLive: true, activeController: "PWA", activePlatform: host === "VDS" ? "VDS" : "PC", hostType: host, operatingMode: host });
    if (this.coreRunning.value && host === "LOCAL") await this.ports.core.command("SET_ACTIVE_PANEL", { panel: "PWA" }, 1500);
    // The panel drives this machine's core from now on: the core must run, with the engine
    // switches this desktop last set.
    // The launcher closes only once the switches are with the core (or the start failed).
    const handedOver = host === "LOCAL" ? this.startCoreForPanel().catch(() => undefined) : Promise.resolve();
    const wasActive = this.context.activePanel === "PWA";
    if (!wasActive) {
      this.mobileCountdown.value = 3;
      const tick = () => {
        const n = (this.mobileCountdown.value ?? 1) - 1;
        if (n <= 0) {
          this.mobileCountdown.value = undefined;
          void handedOver.then(() => this.exitLauncherOrClose());
          return;
        }
        this.mobileCountdown.value = n;
        this.after(1000, tick);
      };
      this.after(1000, tick);
    }
  }

  /** start_local_service for the mobile panel; 1000 ms after it succeeds the stored switches go to the core. */
  private async startCoreForPanel(): Promise<void> {
    const code = this.userCode.value;
    try {
      await withTimeLimit(this.ports.invoke("start_local_service", {
        userCode: code, deviceId: this.deviceId.value, isPaper: this.isPaper.value, language: this.lang.value,
      }), TIMER.startLimit, "start_local_service: no answer", this.ports.clock);
    } catch {
      return;
    }
    await sleep(1000, this.ports.clock);
    const { local } = this.ports;
    const on = (keys: readonly string[]) => keys.some((k) => local.getItem(k) === "true");
    const payload = {
      userCode: code, algoActive: on(SWITCH_KEYS.algo), agingEnabled: on(SWITCH_KEYS.aging),
      counterEnabled: on(SWITCH_KEYS.order), isPaperTrading: this.isPaper.value,
    };
    await this.ports.core.command("UPDATE_ALGO_SETTINGS", payload, 1500, { userCode: code });
  }

  /** exit_launcher_only; when the program cannot, the page closes itself. */
  private async exitLauncherOrClose(): Promise<void> {
    try {
      await withTimeLimit(this.ports.invoke("exit_launcher_only"), TIMER.exitLimit, "exit_launcher_only: no answer", this.ports.clock);
    } catch {
      this.ports.closeWindow();
    }
  }

  async regenerateDeviceId(): Promise<void> {
    this.confirmation.value = undefined;
    const code = this.userCode.value;
    if (!code) {
      this.notice.value = { kind: "error", lines: [t("regenNoUser")] };
      return;
    }
    const id = newDeviceId(this.ports.random);
    let answer = asRecord(await this.call("regenerate_device_id_proxy", { userCode: code, user_code: code, newDeviceId: id, new_device_id: id }));
    if (answer.success !== true) {
      const cloud = await this.ports.cloud.sync<Json>("regenerateDeviceId", { userCode: code, newDeviceId: id }, { method: "POST", body: { userCode: code, newDeviceId: id }, limitMs: 5000 });
      if (cloud.ok) answer = asRecord(cloud.value);
    }
    if (answer.success !== true || !validDeviceId(answer.deviceId)) {
      this.notice.value = { kind: "error", lines: [str(answer.error) || t("regenFailed")] };
      return;
    }
    this.setDeviceId(answer.deviceId);
    const device = this.deviceId.value;
    if (str(answer.deviceSecret)) this.keepDeviceSecret(device, str(answer.deviceSecret));
    this.ports.parent?.post({ type: "DEVICE_ID_CHANGED", deviceId: device, userCode: code });
    this.ports.pageEvent("quorvel_device_id_changed", { deviceId: device, userCode: code });
    void this.ports.emit("quorvel:device-id-changed", { deviceId: device, userCode: code }).catch(() => undefined);
    if (this.pairing.value.shown) void this.showPairing();
    const lines = [answer.action === "created" ? t("regenCreated", { id: device }) : t("regenUpdated", { id: device })];
    if (answer.forceLogoutSent === true) lines.push("", t("regenLogout"));
    this.notice.value = { kind: "ok", lines };
  }

  async copyDeviceId(): Promise<boolean> {
    return this.deviceId.value ? this.ports.copy(this.deviceId.value) : false;
  }

  // ---------------------------------------------------------------- hand-over and exits

  /** Hands the window over to the main interface on its management hub. */
  async openMain(): Promise<void> {
    if (!this.needsDeviceForHandOver()) return;
    const { local, session } = this.ports;
    session.setItem(KEY.viewMode, "MANAGEMENT_HUB");
    local.setItem(KEY.viewMode, "MANAGEMENT_HUB");
    session.setItem(KEY.defaultPage, "control-panel");
    await this.handOver();
  }

  /**
   * Hands the window over to the desktop trading view: this desktop takes the control
   * (`SWITCH_TO_DESKTOP`): the controller marks say DESKTOP, the core and the cloud are told,
   * and the main interface opens without the hub's view mode.
   */
  async openDesk(): Promise<void> {
    if (!this.needsDeviceForHandOver()) return;
    const { local, session } = this.ports;
    session.removeItem(KEY.viewMode);
    local.removeItem(KEY.viewMode);
    local.setItem(KEY.trulyActivePanel, "DESKTOP");
    local.setItem(KEY.activeController, "DESKTOP");
    local.setItem(KEY.pwaControllerActive, "false");
    this.controller.value = "DESKTOP";
    const device = this.deviceId.value;
    const host = this.platform.value;
    await Promise.all([
      this.coreRunning.value && host === "LOCAL"
        ? this.ports.core.command("SET_ACTIVE_PANEL", { panel: "DESKTOP" }, 1500) : Promise.resolve(),
      this.ports.sync.setController(this.userCode.value, device, "DESKTOP", 5000),
    ].map((p) => Promise.resolve(p).catch(() => undefined)));
    if (this.ports.parent) {
      // Framed inside the main interface (the stand-by view): the parent shows the desk.
      this.writeHandOverKeys();
      this.ports.parent.post({ type: "SWITCH_TO_DESKTOP", authData: this.authData, deviceId: device });
      return;
    }
    await this.handOver();
  }

  /** False (with the notice that offers one) while no device id is known. */
  private needsDeviceForHandOver(): boolean {
    // Back from the main interface the screen shows before its device id is restored: the
    // stored one serves rather than a notice asking for a new one.
    if (!this.deviceId.value) {
      const stored = this.storedDeviceId(this.userCode.value);
      if (validDeviceId(stored)) this.setDeviceId(stored);
    }
    if (this.deviceId.value) return true;
    this.notice.value = {
      kind: "warn", lines: [t("openMainNeedsDevice")],
      action: { label: t("generateDevice"), run: () => { this.notice.value = undefined; void this.regenerateDeviceId(); } },
    };
    return false;
  }

  /** The hand-over keys, the language and the settings, then the window loads `index.html`. */
  private async handOver(): Promise<void> {
    const { local, session } = this.ports;
    if (!session.getItem(KEY.authData)) {
      const token = this.sessionToken() ?? "launcher_auth";
      this.authData = {
        token, access_token: token, user_code: this.userCode.value, user_name: this.userName.value,
        user: { user_code: this.userCode.value, user_name: this.userName.value, user_mode: "User", is_allowed: true },
      };
    }
    this.writeHandOverKeys();
    local.setItem(KEY.lastUserCode, this.userCode.value);
    local.setItem(KEY.lastUserName, this.userName.value);
    this.setDeviceId(this.deviceId.value);
    const lang = this.lang.value;
    for (const key of [KEY.lang, KEY.mobLang, KEY.userLanguage]) local.setItem(key, lang);
    for (const key of [KEY.settings, scoped.settings(this.userCode.value)]) {
      local.setItem(key, JSON.stringify({ ...asRecord(parseMaybe(local.getItem(key))), language: lang }));
    }
    await this.syncSettings();
    for (const key of [KEY.settings, scoped.settings(this.userCode.value)]) {
      local.setItem(key, JSON.stringify({ ...asRecord(parseMaybe(local.getItem(key))), language: lang }));
    }
    await this.call("apply_vds_window_mode", { enabled: false });
    this.stopAllTimers();
    this.ports.navigate("index.html");
  }

  backToPlatform(): void {
    this.cancel(this.connectListener);
    this.cancel(this.liveChecker);
    this.connectListener = undefined;
    this.liveChecker = undefined;
    if (this.activeHost.value) this.platform.value = this.activeHost.value;
    this.screen.value = "platform";
  }

  async closeApp(): Promise<void> {
    this.lockControls(t("closingApp"), t("pleaseWait"));
    try {
      await withTimeLimit(this.ports.invoke("exit_launcher_only"), TIMER.exitLimit, "exit_launcher_only: no answer", this.ports.clock);
    } catch {
      this.ports.parent?.post({ type: "EXIT_LAUNCHER" });
      this.ports.closeWindow();
    }
  }

  askCloseLauncher(): void {
    this.confirmation.value = {
      name: "close-launcher",
      lines: [t("closeLauncherConfirm1"), t("closeLauncherConfirm2")],
      onYes: () => {
        this.confirmation.value = undefined;
        this.lockControls(t("closingLauncher"), t("closingLauncherSub"));
        void this.call("exit_launcher_only");
      },
    };
  }

  async logoutAndRestart(): Promise<void> {
    const { local, session } = this.ports;
    local.setItem(KEY.forceStep1, "true");
    for (const key of [KEY.startupDone, KEY.algoActivated, KEY.trulyActivePanel, KEY.activeController, KEY.pwaControllerActive]) {
      local.removeItem(key);
    }
    session.clear();
    this.token = undefined;
    const args = { userCode: this.userCode.value, deviceId: this.deviceId.value };
    try {
      await withTimeLimit(this.ports.invoke("exit_and_restart_desktop", args), TIMER.exitLimit, "no answer", this.ports.clock);
    } catch {
      await this.call("exit_app", { isVds: false, isSessionTakeover: false, ...args, lang: this.lang.value });
    }
    this.ports.reload();
  }

  /** The hook the program calls: back to the sign-in screen from anywhere. */
  returnToLogin(): void {
    const { local } = this.ports;
    batch(() => {
      this.coreRunning.value = false;
      this.controller.value = undefined;
      this.activeHost.value = undefined;
      this.checking.value = false;
      this.flags.value = undefined;
      this.startup.value = { running: false, error: "", failedStep: 0, gate: false, done: false };
      this.pairing.value = { shown: false, svg: "", busy: false };
    });
    for (const key of [KEY.serviceRunning, KEY.trulyActivePanel, KEY.activeController, KEY.pwaControllerActive, KEY.connIndicators]) {
      local.removeItem(key);
    }
    this.cancel(this.liveChecker);
    this.cancel(this.connectListener);
    this.liveChecker = undefined;
    this.connectListener = undefined;
    this.showSignin();
  }

  /** The hook the program calls after a second start from the tray. */
  async launchedFromTray(): Promise<void> {
    const status = await this.ports.core.get<CoreRecord>("/api/status", 2500);
    if (status.ok && str(asRecord(status.value).userCode)) this.takeCoreRecord(asRecord(status.value) as CoreRecord);
  }

  // ---------------------------------------------------------------- dialogs and confirmations

  openDialog(name: DialogName, data: Json, onDone?: (result?: Json) => void): void {
    this.dialog.value = onDone ? { name, data, onDone } : { name, data };
  }

  closeDialog(): void {
    this.dialog.value = undefined;
  }

  /** Opens a vendor web page (the change log, manual updates) in the user's browser. */
  openSite(path = ""): void {
    void this.call("open_url", { url: `${this.ports.vendorSite.replace(/\/+$/, "")}${path}` });
  }

  askRegenerate(): void {
    this.confirmation.value = { name: "regenerate-device", lines: [t("regenConfirm")], onYes: () => void this.regenerateDeviceId() };
  }

  setWakeLock(on: boolean): void {
    if (on) {
      this.wakeLock.value = true;
      void this.call("enable_wake_lock");
      return;
    }
    this.confirmation.value = {
      name: "wake-lock",
      lines: [t("wakeLockConfirm")],
      onYes: () => {
        this.confirmation.value = undefined;
        this.wakeLock.value = false;
        void this.call("disable_wake_lock");
      },
    };
  }

  // ---------------------------------------------------------------- monitors

  /** The core monitor: is a service of this user live, and where. */
  async monitorCore(): Promise<void> {
    if (this.stopping) return;
    const page = this.pageUser();
    let seen = false;
    let record: CoreRecord | undefined;
    const local = asRecord(await this.call("check_local_service_status"));
    const okStatus = ["ok", "online", "running"].includes(str(local.status).toLowerCase()) || local.active === true;
    if (okStatus && belongsToUser(local as CoreRecord, page, "monitor")) {
      seen = true;
      record = local as CoreRecord;
    } else {
      const status = await this.ports.core.get<CoreRecord>("/api/status", 2500);
      const rec = asRecord(status.ok ? status.value : undefined) as CoreRecord;
      if (status.ok && (isRunning(rec) || rec.botActive === true || rec.autoAlgoMode === true) && belongsToUser(rec, page, "monitor")) {
        seen = true;
        record = rec;
      }
    }
    const believedLocal = this.coreRunning.value && this.activeHost.value === "LOCAL";
    const localLive = this.localMisses.poll(seen, believedLocal);
    // Only a record of the page's own user is adopted (with no user known, any core counts as
    // running, but its user is not taken over).
    if (record && belongsToUser(record, page)) this.adopt(record);
    let live: Platform | undefined = localLive ? "LOCAL" : undefined;
    if (!live && this.userCode.value && this.platform.value !== "LOCAL") {
      let report = asRecord(await this.call("check_engine_heartbeat", { userCode: this.userCode.value }));
      if (Object.keys(report).length === 0) {
        const cloud = await this.ports.sync.engineStatus(this.userCode.value, "VDS", this.deviceId.value || undefined, 3000, this.ports.clock.now());
        if (cloud.ok) report = asRecord(cloud.value);
      }
      const host = str(report.hostType || report.platform).toUpperCase();
      const remote = this.remoteMisses.poll(remoteLive(report as RemoteReport, this.ports.clock.now(), 120_000),
        this.coreRunning.value && this.activeHost.value !== "LOCAL" && this.activeHost.value !== undefined);
      if (remote) live = isPlatform(host) && host !== "LOCAL" ? host : this.activeHost.value ?? this.platform.value;
    }
    if (this.stopping) return;
    batch(() => {
      this.coreRunning.value = live !== undefined;
      this.activeHost.value = live;
    });
    if (live) {
      this.ports.local.setItem(KEY.serviceRunning, "true");
      if (this.screen.value !== "signin" && this.screen.value !== "splash") this.storePlatform(live);
    } else {
      this.ports.local.removeItem(KEY.serviceRunning);
    }
    this.heartbeat();
  }

  /** The launcher's own command queue in the cloud: an update the vendor asks for. */
  async pollLauncherCommands(): Promise<void> {
    const device = this.deviceId.value;
    if (!device || this.updateRunning || this.stopping) return;
    const got = await this.ports.sync.pollCommands(device, 3000, this.ports.clock.now());
    if (!got.ok) return;
    const list = asRecord(got.value).commands ?? asRecord(got.value).data ?? got.value;
    if (!Array.isArray(list)) return;
    for (const raw of list) {
      const c = asRecord(raw);
      const name = str(c.cmd) || str(c.type);
      if (name === "triggerUpdate" || name === "trigger_app_update") {
        const version = str(asRecord(c.payload).version) || str(c.version) || this.update.value.version
          || this.ports.local.getItem(KEY.targetVersion) || "";
        // A queued update never takes the program back to an older release than the one running.
        const current = this.version.value;
        if (version && current && compareVersions(version, current) < 0) return;
        if (version) await this.triggerUpdate(version);
        return;
      }
    }
  }

  /** Indicator states for the header. */
  indicatorView() {
    const stored = asRecord(parseMaybe(this.ports.local.getItem(KEY.connIndicators))) as Partial<Indicators>;
    return indicatorStates({
      serviceLive: this.coreRunning.value,
      checking: this.checking.value,
      failed: this.startup.value.error !== "",
      isPaper: this.isPaper.value,
      flags: this.checking.value ? this.flags.value : undefined,
      stored: Object.keys(stored).length > 0 ? stored : undefined,
    });
  }

  // ---------------------------------------------------------------- updates

  async checkUpdates(): Promise<void> {
    if (this.updateRunning) return;
    const current = this.version.value;
    const { local } = this.ports;
    let target = "";
    let mandatory = false;
    let unreachable = false;
    const program = asRecord(await this.call("check_app_version_status", { userCode: this.userCode.value || null }));
    const state = str(program.status || program.state);
    if (state && state !== "up_to_date" && state !== "unknown") {
      target = str(program.targetVersion || program.latestVersion || program.version);
      mandatory = program.isMandatory === true || state === "mandatory";
      unreachable = state === "manual_update_required";
    } else if (current) {
      const core = await this.ports.core.get<Json>(`/api/version/status?userCode=${encodeURIComponent(this.userCode.value)}&_t=${this.ports.clock.now()}`, 1500);
      const c = asRecord(core.ok ? core.value : undefined);
      if (str(c.minVersion) && compareVersions(str(c.minVersion), current) > 0) {
        target = str(c.latestVersion) || str(c.minVersion);
        mandatory = true;
      } else if (str(c.latestVersion) && compareVersions(str(c.latestVersion), current) > 0) {
        target = str(c.latestVersion);
      }
      if (target) unreachable = str(asRecord(c.updateResult).status || c.updateResult) === "manual_update_required";
      if (!target) {
        const cloud = await this.ports.sync.checkVersion(this.userCode.value, current, 3000, this.ports.clock.now());
        const v = asRecord(cloud.ok ? cloud.value : undefined);
        if (str(v.userVersion)) local.setItem(KEY.userVersion, str(v.userVersion));
        const latest = str(v.latestVersion);
        if (v.isMandatory === true || (str(v.minVersion) && compareVersions(str(v.minVersion), current) > 0)) {
          target = latest || str(v.minVersion);
          mandatory = true;
        } else if (v.updateType === "optional" || (latest && compareVersions(latest, current) > 0)) {
          target = latest;
        }
      }
    }
    if (!target || (current && compareVersions(target, current) <= 0)) {
      local.removeItem(KEY.targetVersion);
      local.removeItem(KEY.targetMandatory);
      if (this.update.value.kind !== "updated") this.update.value = { kind: "none", version: "" };
      return;
    }
    local.setItem(KEY.targetVersion, target);
    local.setItem(KEY.targetMandatory, String(mandatory));
    // A trigger that failed moments ago is not retried at once (that would loop as fast as the
    // program answers): the banner says the installer is out of reach until the next check.
    const failed = this.failedTrigger;
    const recentlyFailed = failed !== undefined && failed.version === target
      && this.ports.clock.now() - failed.at < TIMER.updateEvery;
    const kind: UpdateState["kind"] = unreachable || recentlyFailed ? "unreachable" : mandatory ? "mandatory" : "optional";
    if (this.update.value.kind !== kind || this.update.value.version !== target) this.update.value = { kind, version: target };
    if (mandatory && kind === "mandatory") void this.triggerUpdate(target);
  }

  /** Starts an update (one at a time); true when the program or the core took it. */
  async triggerUpdate(version: string): Promise<boolean> {
    if (this.updateRunning) return false;
    this.updateRunning = true;
    const { local } = this.ports;
    local.setItem(KEY.postUpdatePending, "true");
    const mandatory = local.getItem(KEY.targetMandatory) === "true";
    let started = false;
    try {
      await withTimeLimit(this.ports.invoke("trigger_app_update", { version }), 15_000, "trigger_app_update: no answer", this.ports.clock);
      started = true;
    } catch {
      const core = await this.ports.core.post("/api/version/trigger", { version }, 2500);
      started = core.ok;
    }
    if (!started) {
      this.failedTrigger = { version, at: this.ports.clock.now() };
      local.removeItem(KEY.postUpdatePending);
      this.updateRunning = false;
      void this.checkUpdates();
      return false;
    }
    if (mandatory) this.update.value = { kind: "installing", version };
    this.after(TIMER.updateEvery, () => {
      this.updateRunning = false;
      void this.checkUpdates();
    });
    return true;
  }

  // ---------------------------------------------------------------- messages

  /** A page message (already checked to come from our own origin and frames). */
  onMessage(data: unknown): void {
    const m = asRecord(data);
    if (m.type === "SET_LANGUAGE") {
      const lang = toPageLang(m.lang);
      if (lang && lang !== this.lang.value) this.applyLanguage(lang);
    }
  }

  onStorage(key: string | null, value: string | null): void {
    if (key !== KEY.lang) return;
    const lang = toPageLang(value);
    if (lang && lang !== this.lang.value) this.applyLanguage(lang);
  }
}
