// The traffic coordinator: one background task at a time talks to the exchange, and none while
// the user's own actions or an order post hold high priority.
import { sleep, type Clock } from "./ports";

export const GREEN_LIGHT_POLL_MS = 500;
export const DEFAULT_GREEN_LIGHT_TIMEOUT_MS = 30_000;
export const DEFAULT_RELEASE_COOLDOWN_MS = 2500;
/** This task does not wait for the cool-down between tasks. */
export const COOLDOWN_EXEMPT_TASK = "30s-MissingOrderCheck";

export class ApiTrafficCoordinator {
  private highPriorityEnd = 0;
  private holder: string | null = null;
  private cooldownEnd = 0;
  private orderPostActive: () => boolean = () => false;
  private userActionActive: () => boolean = () => false;

  constructor(private readonly clock: Clock) {}

  /** The order post module and the user-priority gate report here. */
  attachPriorities(sources: { orderPostActive?: () => boolean; userActionActive?: () => boolean }): void {
    if (sources.orderPostActive) this.orderPostActive = sources.orderPostActive;
    if (sources.userActionActive) this.userActionActive = sources.userActionActive;
  }

  registerHighPriority(ms = 5000): void {
    const held = Math.min(60_000, Math.max(500, ms));
    this.highPriorityEnd = Math.max(this.highPriorityEnd, this.clock.now() + held);
  }

  isHighPriorityActive(): boolean {
    return this.clock.now() < this.highPriorityEnd || this.orderPostActive() || this.userActionActive();
  }

  get lightHolder(): string | null {
    return this.holder;
  }

  async requestGreenLight(task: string, timeoutMs = DEFAULT_GREEN_LIGHT_TIMEOUT_MS): Promise<true> {
    const started = this.clock.now();
    for (;;) {
      const cooling = task !== COOLDOWN_EXEMPT_TASK && this.clock.now() < this.cooldownEnd;
      if (!this.isHighPriorityActive() && this.holder === null && !cooling) break;
      if (this.clock.now() - started >= timeoutMs) {
        console.warn(`[Traffic] ${task} took the green light after waiting ${timeoutMs} ms`);
        break;
      }
      await sleep(this.clock, GREEN_LIGHT_POLL_MS);
    }
    this.holder = task;
    return true;
  }

  releaseGreenLight(task: string, cooldownMs = DEFAULT_RELEASE_COOLDOWN_MS): void {
    if (this.holder !== task) return;
    this.holder = null;
    this.cooldownEnd = this.clock.now() + cooldownMs;
  }
}
