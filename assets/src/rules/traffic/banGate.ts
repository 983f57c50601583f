// The ban gate: asked before every exchange read, account-stream connect and order call of the
// page. It shares the ban end with the program and, after a ban, holds calls back for a
// cool-down that grows with the ban's length, so the first calls after a ban do not renew it.
import type { Clock } from "./ports";

export interface BanFlag {
  active: boolean;
  liftTime: number | null;
}

/** Where the gate reads the page's ban: the ban end held and the ban flag. */
export interface BanSource {
  banEnd(): number | null;
  banFlag(): BanFlag;
  /** Lowers the flag and drops the ban end once the ban is over. */
  clearBan(): void;
}

export interface BanStatus {
  isBanned: boolean;
  message: string | null;
  remainingMs: number;
}

export const MIN_COOLDOWN_MS = 30_000;
export const MAX_COOLDOWN_MS = 120_000;

/** A value below 10^11 is seconds. */
export function banEndMs(value: number): number {
  return value < 1e11 ? value * 1000 : value;
}

/** One fifth of the ban's time left (of a minute when none is left), held in 30-120 s. */
export function cooldownFor(banEnd: number, now: number): number {
  const left = banEnd - now;
  const fifth = left > 0 ? Math.round(left / 5) : Math.round(60_000 / 5);
  return Math.min(MAX_COOLDOWN_MS, Math.max(MIN_COOLDOWN_MS, fifth));
}

export class BanGate {
  private cooldownEnd: number | null = null;

  constructor(
    private readonly clock: Clock,
    private readonly source: BanSource,
  ) {}

  notifyBanDetected(banEnd: number): void {
    const end = banEndMs(banEnd);
    this.cooldownEnd = end + cooldownFor(end, this.clock.now());
  }

  /** Whether a call may go out now. A failure inside the gate lets the call go. */
  checkBanBeforeApiCall(): boolean {
    try {
      const now = this.clock.now();
      const flag = this.source.banFlag();
      const end = this.currentEnd();
      if (flag.active && end !== null && end <= now) {
        this.source.clearBan();
        this.cooldownEnd = null;
        return true;
      }
      // A flag without an end is a ban of unknown length: nothing goes out until it is lifted.
      if (flag.active && end === null) return false;
      if (end !== null && end > now) {
        this.cooldownEnd = end + cooldownFor(end, now);
        return false;
      }
      if (this.cooldownEnd !== null) {
        if (now < this.cooldownEnd) return false;
        this.cooldownEnd = null;
      }
      return true;
    } catch (reason) {
      console.warn(`[BanGate] check failed, letting the call go: ${String(reason)}`);
      return true;
    }
  }

  getBanStatus(): BanStatus {
    const now = this.clock.now();
    const end = this.currentEnd();
    if (end !== null && end > now) {
      const remainingMs = end - now;
      const secs = Math.ceil(remainingMs / 1000);
      const m = Math.floor(secs / 60);
      const s = secs % 60;
      const message = m > 0 ? `🚫 BAN AKTİF: ${m}dk ${s}sn kaldı` : `🚫 BAN AKTİF: ${s}sn kaldı`;
      return { isBanned: true, message, remainingMs };
    }
    if (this.source.banFlag().active && end === null) {
      return { isBanned: true, message: "🚫 BAN AKTİF (Süre belirsiz)", remainingMs: 0 };
    }
    if (this.cooldownEnd !== null && now < this.cooldownEnd) {
      const remainingMs = this.cooldownEnd - now;
      return { isBanned: true, message: `🕐 Post-ban cooldown: ${Math.ceil(remainingMs / 1000)}sn kaldı`, remainingMs };
    }
    return { isBanned: false, message: null, remainingMs: 0 };
  }

  /** The held ban end, else the flag's lift time, in ms. */
  private currentEnd(): number | null {
    const held = this.source.banEnd();
    if (held !== null) return banEndMs(held);
    const flag = this.source.banFlag();
    return flag.active && flag.liftTime !== null ? banEndMs(flag.liftTime) : null;
  }
}
