// Watches whether market data still flows after a connect, and grades the stream so a stream
// that went quiet is reconnected without anyone noticing the gap first.
import type { Clock, TimerId } from "../rules/traffic/ports";

export type StreamHealth = "healthy" | "degraded" | "failed";

export const FLOW_WINDOW_MS = 90_000;
export const FLOW_CHECK_MS = 10_000;
export const GRADE_EVERY_MS = 30_000;
export const DEGRADED_AFTER_MS = 90_000;
export const FAILED_AFTER_MS = 180_000;

export class DataFlowMonitor {
  startedAt = 0;
  lastTickerAt: number | null = null;
  lastKlineAt: number | null = null;
  tickerCount = 0;
  klineCount = 0;
  flowing = false;
  health: StreamHealth = "healthy";
  private flowTimer: TimerId | undefined;
  private gradeTimer: TimerId | undefined;

  constructor(
    private readonly clock: Clock,
    private readonly onFailed: () => void,
  ) {}

  start(): void {
    this.stop();
    this.startedAt = this.clock.now();
    this.lastTickerAt = null;
    this.lastKlineAt = null;
    this.tickerCount = 0;
    this.klineCount = 0;
    this.flowing = false;
    this.health = "healthy";
    this.flowTimer = this.clock.setInterval(() => this.checkFlow(), FLOW_CHECK_MS);
    this.gradeTimer = this.clock.setInterval(() => this.grade(), GRADE_EVERY_MS);
  }

  stop(): void {
    this.clock.clearInterval(this.flowTimer);
    this.clock.clearInterval(this.gradeTimer);
    this.flowTimer = undefined;
    this.gradeTimer = undefined;
  }

  get running(): boolean {
    return this.flowTimer !== undefined;
  }

  recordTicker(): void {
    this.lastTickerAt = this.clock.now();
    this.tickerCount++;
    this.checkFlow();
  }

  recordKline(): void {
    this.lastKlineAt = this.clock.now();
    this.klineCount++;
  }

  /** The later of the last ticker and the last kline since the start, if any came. */
  lastData(): number | null {
    const times = [this.lastTickerAt, this.lastKlineAt].filter((t): t is number => t !== null);
    return times.length > 0 ? Math.max(...times) : null;
  }

  checkFlow(): boolean {
    const now = this.clock.now();
    const recent = (t: number | null) => t !== null && now - t < FLOW_WINDOW_MS;
    this.flowing = recent(this.lastTickerAt) || recent(this.lastKlineAt);
    return this.flowing;
  }

  grade(): StreamHealth {
    const since = this.clock.now() - (this.lastTickerAt ?? this.startedAt);
    const next: StreamHealth = since <= DEGRADED_AFTER_MS ? "healthy" : since <= FAILED_AFTER_MS ? "degraded" : "failed";
    const changed = next !== this.health;
    this.health = next;
    if (changed && next === "failed") this.onFailed();
    return next;
  }
}
