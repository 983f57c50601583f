// The page's exchange ban: one ban end shared with the program (`set_backend_ban_until`), raised
// by the program's ban events, counted down, and lifted with a staggered warm-up so the page
// and the program do not hit the exchange all at once when it ends.
import { signal } from "@preact/signals";
import { BanGate, banEndMs, type BanFlag, type BanSource } from "./banGate";
import { localTime, type Bridge, type Clock, type EventLog, type Random, type TimerId } from "./ports";

export type BanPhase = "none" | "banned" | "lifting" | "restoring";

export interface ExchangeBanHooks {
  /** Every automatic refresh stops when a ban starts. */
  stopAutomaticRefresh?(): void;
  /** The market stream's forced reconnect, once the ban is lifted. */
  forceReconnectMarket?(): void;
  /** Starts the background refreshes when signed in with the exchange and automatic refresh on. */
  startBackgroundRefresh?(): void;
  /** A 440 Hz tone, when sounds are on. */
  playTone?(hz: number, ms: number): void;
}

export interface ExchangeBanDeps {
  clock: Clock;
  bridge: Bridge;
  log: EventLog;
  random?: Random;
  hooks?: ExchangeBanHooks;
}

export const COUNTDOWN_TICK_MS = 1000;
export const LIFT_GRACE_MS = 5000;
export const LIFT_WAIT_MIN_MS = 10_000;
export const LIFT_WAIT_SPREAD_MS = 10_000;
export const RESTORE_DELAY_MS = 15_000;
export const BACKEND_SYNC_MS = 10_000;

/** en-US, two-digit day, month, hour, minute and second, four-digit year. */
export function banDateText(ms: number): string {
  return new Date(ms).toLocaleString("en-US", {
    year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  });
}

export class ExchangeBan implements BanSource {
  readonly gate: BanGate;
  /** What the views show: the phase and the seconds left, updated by the countdown. */
  readonly view = signal<{ phase: BanPhase; remainingSeconds: number }>({ phase: "none", remainingSeconds: 0 });
  private end: number | null = null;
  private flag: BanFlag = { active: false, liftTime: null };
  private countdown: TimerId | undefined;
  private liftTimers: TimerId[] = [];
  private syncTimer: TimerId | undefined;
  private readonly random: Random;
  private hooks: ExchangeBanHooks;

  constructor(private readonly deps: ExchangeBanDeps) {
    this.hooks = { ...deps.hooks };
    this.gate = new BanGate(deps.clock, this);
    this.random = deps.random ?? Math.random;
  }

  /** The streams hand in their refresh and reconnect once they are built. */
  setHooks(hooks: ExchangeBanHooks): void {
    this.hooks = { ...this.hooks, ...hooks };
  }

  get phase(): BanPhase {
    return this.view.value.phase;
  }
  set phase(phase: BanPhase) {
    this.view.value = { ...this.view.value, phase };
  }
  get remainingSeconds(): number {
    return this.view.value.remainingSeconds;
  }
  set remainingSeconds(remainingSeconds: number) {
    this.view.value = { ...this.view.value, remainingSeconds };
  }

  banEnd(): number | null {
    return this.end;
  }

  banFlag(): BanFlag {
    return { ...this.flag };
  }

  clearBan(): void {
    this.end = null;
    this.flag = { active: false, liftTime: null };
  }

  isBanActive(): boolean {
    return this.end !== null && this.end > this.deps.clock.now();
  }

  /**
   * Sets the ban end (ms; below 10^11 seconds). An end earlier than the one held is ignored.
   * Answers whether it was taken.
   */
  setBanEnd(value: number, options: { fromProgram?: boolean } = {}): boolean {
    // Whole ms: the program takes the ban end as an integer.
    const end = Math.round(banEndMs(value));
    if (!Number.isFinite(end)) return false;
    if (this.end !== null && end < this.end) return false;
    this.end = end;
    this.gate.notifyBanDetected(end);
    if (!options.fromProgram) this.forward(end);
    if (end > this.deps.clock.now()) this.enterBanned();
    return true;
  }

  /** `account-websocket-ban` {banUntil} and `api-banned` {liftTimeMs, error}. */
  startBan(value: number, reason?: string): void {
    // The program reports one ban on several events and repeats it while it runs: the same
    // ban is announced once.
    const same = this.flag.active && this.flag.liftTime === banEndMs(value) && this.end === banEndMs(value);
    if (!this.setBanEnd(value)) return;
    const end = this.end as number;
    if (same) return;
    this.flag = { active: true, liftTime: end };
    let text = `🚫 BAN DETECTED! API access restricted. (End: ${localTime(end)})`;
    if (reason) text += ` Reason: ${reason}`;
    this.deps.log(text, "error");
    this.hooks.playTone?.(440, 500);
    this.hooks.stopAutomaticRefresh?.();
  }

  /** The program's `ban-detected` {bannedUntil}: below 10^12 seconds; not echoed back. */
  programBanDetected(bannedUntil: number): void {
    const end = bannedUntil < 1e12 ? bannedUntil * 1000 : bannedUntil;
    const held = this.end;
    if (!this.setBanEnd(end, { fromProgram: true })) return;
    if (held === null || end > held) {
      this.deps.log(`🚫 Binance IP BAN detected - Ban active until ${banDateText(end)}`, "error");
    }
  }

  /** `api-ban-lifted`: lifts at once. */
  liftNow(): void {
    this.lift();
  }

  /** Listens to the program's ban events; answers the function that stops listening. */
  async attach(): Promise<() => void> {
    const num = (v: unknown) => (typeof v === "number" ? v : typeof v === "string" ? Number(v) : NaN);
    const field = (p: unknown, k: string) => (p && typeof p === "object" ? (p as Record<string, unknown>)[k] : undefined);
    const stops = await Promise.all([
      this.deps.bridge.listen("account-websocket-ban", (p) => {
        const end = num(field(p, "banUntil"));
        if (Number.isFinite(end)) this.startBan(end);
      }),
      this.deps.bridge.listen("api-banned", (p) => {
        const end = num(field(p, "liftTimeMs"));
        const error = field(p, "error");
        if (Number.isFinite(end)) this.startBan(end, typeof error === "string" ? error : undefined);
      }),
      this.deps.bridge.listen("api-ban-lifted", () => this.liftNow()),
      this.deps.bridge.listen("ban-detected", (p) => {
        const end = num(field(p, "bannedUntil"));
        if (Number.isFinite(end)) this.programBanDetected(end);
      }),
    ]);
    return () => stops.forEach((stop) => stop());
  }

  /**
   * At mount (outside the management hub): a held ban end in the future goes to the program,
   * otherwise the ban is cleared on both sides; then the program is kept in step every 10 s.
   */
  mount(): void {
    const now = this.deps.clock.now();
    if (this.end !== null && this.end > now) this.forward(this.end);
    else {
      this.clearBan();
      this.forward(null);
    }
    this.deps.clock.clearInterval(this.syncTimer);
    this.syncTimer = this.deps.clock.setInterval(() => {
      const future = this.end !== null && this.end > this.deps.clock.now();
      this.forward(future ? this.end : null);
    }, BACKEND_SYNC_MS);
  }

  dispose(): void {
    this.deps.clock.clearInterval(this.syncTimer);
    this.deps.clock.clearInterval(this.countdown);
    this.liftTimers.forEach((t) => this.deps.clock.clearTimeout(t));
    this.countdown = undefined;
    this.syncTimer = undefined;
    this.liftTimers = [];
  }

  private forward(banUntil: number | null): void {
    this.deps.bridge.invoke("set_backend_ban_until", { banUntil }).catch((reason: unknown) => {
      console.warn(`[Ban] set_backend_ban_until failed: ${String(reason)}`);
    });
  }

  private enterBanned(): void {
    // A later ban while lifting returns to banned: the warm-up of the old one is dropped.
    this.liftTimers.forEach((t) => this.deps.clock.clearTimeout(t));
    this.liftTimers = [];
    this.phase = "banned";
    this.tick();
    if (this.countdown === undefined) {
      this.countdown = this.deps.clock.setInterval(() => this.tick(), COUNTDOWN_TICK_MS);
    }
  }

  private tick(): void {
    const now = this.deps.clock.now();
    const left = this.end === null ? 0 : Math.max(0, Math.ceil((this.end - now) / 1000));
    this.remainingSeconds = left;
    if (left > 0) return;
    this.deps.clock.clearInterval(this.countdown);
    this.countdown = undefined;
    const endAtZero = this.end;
    this.liftTimers.push(
      this.deps.clock.setTimeout(() => {
        // Renewed meanwhile: the new ban's countdown runs instead.
        if (this.end !== endAtZero && this.end !== null && this.end > this.deps.clock.now()) return;
        this.lift();
      }, LIFT_GRACE_MS),
    );
  }

  private lift(): void {
    this.deps.clock.clearInterval(this.countdown);
    this.countdown = undefined;
    this.liftTimers.forEach((t) => this.deps.clock.clearTimeout(t));
    this.liftTimers = [];
    this.clearBan();
    this.remainingSeconds = 0;
    this.phase = "lifting";
    this.forward(null);
    const wait = LIFT_WAIT_MIN_MS + Math.floor(this.random() * LIFT_WAIT_SPREAD_MS);
    this.liftTimers.push(
      this.deps.clock.setTimeout(() => {
        this.phase = "restoring";
        this.deps.log("✅ Ban lifted - System operations restoring with staggered warmup.", "success");
        this.hooks.forceReconnectMarket?.();
        this.liftTimers.push(
          this.deps.clock.setTimeout(() => {
            this.phase = "none";
            this.hooks.startBackgroundRefresh?.();
          }, RESTORE_DELAY_MS),
        );
      }, wait),
    );
  }
}
