// The version check: at mount and every minute the page asks the cloud which versions are
// current, and a version below the minimum starts the update at once. Where the page cannot
// reach the cloud itself, the program's own version check answers in its place, so a check
// counts as failed only when neither road gives an answer (or the cloud refuses the page).
import { signal } from "@preact/signals";
import { errorText } from "../bridge";
import { pageTimers, sleep, type Timers } from "./timers";

export const VERSION_CHECK_INTERVAL_MS = 60_000;
export const VERSION_TRY_LIMIT_MS = 8000;
export const VERSION_TRIES = 3;
export const VERSION_RETRY_GAP_MS = 1500;
export const BLOCKED_AFTER_FAILURES = 5;

/** Compares dotted versions part by part as numbers; missing parts count as 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.trim().split(".").map((p) => Number.parseInt(p, 10) || 0);
  const pb = b.trim().split(".").map((p) => Number.parseInt(p, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export type UpdateKind = "none" | "optional" | "mandatory";

export interface VersionInfo {
  latestVersion?: string;
  minVersion?: string;
}

export function classifyUpdate(current: string, info: VersionInfo): UpdateKind {
  if (info.minVersion && compareVersions(current, info.minVersion) < 0) return "mandatory";
  const latest = info.latestVersion || info.minVersion;
  if (latest && compareVersions(current, latest) < 0) return "optional";
  return "none";
}

export type FetchFn = (url: string, init?: { signal?: AbortSignal }) => Promise<{
  ok: boolean; status: number; json(): Promise<unknown>;
}>;

/**
 * `kind` is set when the answer already says what kind of update is due (the program's own
 * check decides it); `status` is the cloud's refusal (a 4xx answer).
 */
export type VersionAnswer = { ok: true; info: VersionInfo; kind?: UpdateKind } | { ok: false; error: string; status?: number };

/**
 * Asks the cloud for the current versions: each try aborted after 8 s, up to three tries
 * 1.5 s apart; a 4xx answer ends the tries at once.
 */
export async function fetchVersionInfo(base: string, current: string, fetchFn: FetchFn,
                                       timers: Timers = pageTimers): Promise<VersionAnswer> {
  const url = `${base.replace(/\/+$/, "")}/api/app/check-version?currentVersion=${encodeURIComponent(current)}`;
  let last = "no answer";
  for (let attempt = 1; attempt <= VERSION_TRIES; attempt++) {
    const abort = new AbortController();
    const handle = timers.setTimeout(() => abort.abort(), VERSION_TRY_LIMIT_MS);
    try {
      const response = await fetchFn(url, { signal: abort.signal });
      if (response.ok) {
        const body = (await response.json()) as Record<string, unknown> | null;
        const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
        return { ok: true, info: { latestVersion: text(body?.latestVersion), minVersion: text(body?.minVersion) } };
      }
      last = `version check answered ${response.status}`;
      if (response.status >= 400 && response.status < 500) return { ok: false, error: last, status: response.status };
    } catch (reason) {
      last = abort.signal.aborted ? "version check timed out" : `version check failed: ${errorText(reason)}`;
    } finally {
      timers.clearTimeout(handle);
    }
    if (attempt < VERSION_TRIES) await sleep(timers, VERSION_RETRY_GAP_MS);
  }
  return { ok: false, error: last };
}

/**
 * The program's version check (`check_app_version_status`) read as a version answer: its
 * `status` decides the kind; an answer carrying `error` is the program's failure to reach the
 * version feed.
 */
export function readProgramVersionStatus(answer: unknown): VersionAnswer {
  if (!answer || typeof answer !== "object") return { ok: false, error: "the program's version check gave no answer" };
  const a = answer as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  if (text(a.error)) return { ok: false, error: `the program's version check failed: ${a.error as string}` };
  const status = text(a.status);
  if (!status) return { ok: false, error: "the program's version check gave no state" };
  const kind: UpdateKind = a.isMandatory === true || status === "mandatory" ? "mandatory"
    : status === "optional" || status === "manual_update_required" ? "optional" : "none";
  const info: VersionInfo = {};
  const latest = text(a.targetVersion) ?? text(a.latestVersion);
  if (latest) info.latestVersion = latest;
  if (text(a.minVersion)) info.minVersion = text(a.minVersion);
  return { ok: true, info, kind };
}

export interface UpdatePorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  fetch: FetchFn;
  cloudBase(): string;
  /** The signed-in user, for the program's version check. */
  userCode?(): string | undefined;
  /** Shows that the update starts, or that it could not start (with the page's wording). */
  announce(kind: "starting" | "failed", text?: string): void;
  /** Puts the program's English error phrases into the page language. */
  translateError(text: string): string;
  timers?: Timers;
}

export interface VersionState {
  current: string;
  update: UpdateKind;
  latest: string;
  apiBlocked: boolean;
  inProgress: boolean;
  failures: number;
  /** Why the last check failed ("" after a good one). */
  lastError: string;
}

/** The version check and the update start, with their state in a signal for the screens. */
export class VersionWatch {
  readonly state = signal<VersionState>({
    current: "", update: "none", latest: "", apiBlocked: false, inProgress: false, failures: 0, lastError: "",
  });
  private timer: unknown;
  private readonly timers: Timers;

  constructor(private readonly ports: UpdatePorts) {
    this.timers = ports.timers ?? pageTimers;
  }

  private patch(change: Partial<VersionState>): void {
    this.state.value = { ...this.state.value, ...change };
  }

  start(): void {
    void this.check();
    this.timer = this.timers.setInterval(() => void this.check(), VERSION_CHECK_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer !== undefined) this.timers.clearInterval(this.timer);
    this.timer = undefined;
  }

  async check(): Promise<UpdateKind> {
    let answer: VersionAnswer;
    let current = this.state.value.current;
    try {
      current = String(await this.ports.invoke<string>("get_app_version"));
      const base = this.ports.cloudBase();
      answer = base ? await fetchVersionInfo(base, current, this.ports.fetch, this.timers)
        : { ok: false, error: "no cloud address configured" };
      // Out of the page's reach (no answer, or a server error): the program asks in its place.
      // A refusal of the page is the cloud's word and stands.
      if (!answer.ok && answer.status === undefined) answer = await this.askProgram(answer.error);
    } catch (reason) {
      answer = { ok: false, error: errorText(reason) };
    }
    if (!answer.ok) {
      const failures = this.state.value.failures + 1;
      this.patch({ current, failures, apiBlocked: failures >= BLOCKED_AFTER_FAILURES, lastError: answer.error });
      return this.state.value.update;
    }
    const update = answer.kind ?? classifyUpdate(current, answer.info);
    const latest = answer.info.latestVersion || answer.info.minVersion || current;
    this.patch({ current, update, latest, failures: 0, apiBlocked: false, lastError: "" });
    if (update === "mandatory" && !this.state.value.inProgress) await this.startUpdate(latest, false);
    return update;
  }

  private async askProgram(pageError: string): Promise<VersionAnswer> {
    let answer: VersionAnswer;
    try {
      answer = readProgramVersionStatus(
        await this.ports.invoke("check_app_version_status", { userCode: this.ports.userCode?.() || null }));
    } catch (reason) {
      answer = { ok: false, error: errorText(reason) };
    }
    return answer.ok ? answer : { ok: false, error: `${pageError}; ${answer.error}` };
  }

  /** Starts the update to `version`; a manual start reports a missing installer. */
  async startUpdate(version: string, manual: boolean): Promise<boolean> {
    if (this.state.value.inProgress) return false;
    this.patch({ inProgress: true });
    try {
      const exists = await this.ports.invoke<boolean>("check_update_file_exists", { version });
      if (exists !== true) {
        this.patch({ inProgress: false });
        if (manual) this.ports.announce("failed");
        return false;
      }
      this.ports.announce("starting");
      await this.ports.invoke("trigger_app_update", { version });
      return true;
    } catch (reason) {
      this.patch({ inProgress: false });
      this.ports.announce("failed", this.ports.translateError(errorText(reason)));
      return false;
    }
  }
}
