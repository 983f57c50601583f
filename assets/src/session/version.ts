// The version check: at mount and every minute the page asks the cloud which versions are
// current, and a version below the minimum starts the update at once.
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

export type VersionAnswer = { ok: true; info: VersionInfo } | { ok: false; error: string };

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
      if (response.status >= 400 && response.status < 500) return { ok: false, error: last };
    } catch (reason) {
      last = abort.signal.aborted ? "version check timed out" : `version check failed: ${errorText(reason)}`;
    } finally {
      timers.clearTimeout(handle);
    }
    if (attempt < VERSION_TRIES) await sleep(timers, VERSION_RETRY_GAP_MS);
  }
  return { ok: false, error: last };
}

export interface UpdatePorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  fetch: FetchFn;
  cloudBase(): string;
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
}

/** The version check and the update start, with their state in a signal for the screens. */
export class VersionWatch {
  readonly state = signal<VersionState>({
    current: "", update: "none", latest: "", apiBlocked: false, inProgress: false, failures: 0,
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
    } catch (reason) {
      answer = { ok: false, error: errorText(reason) };
    }
    if (!answer.ok) {
      const failures = this.state.value.failures + 1;
      this.patch({ current, failures, apiBlocked: failures >= BLOCKED_AFTER_FAILURES });
      return this.state.value.update;
    }
    const update = classifyUpdate(current, answer.info);
    const latest = answer.info.latestVersion || answer.info.minVersion || current;
    this.patch({ current, update, latest, failures: 0, apiBlocked: false });
    if (update === "mandatory" && !this.state.value.inProgress) await this.startUpdate(latest, false);
    return update;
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
