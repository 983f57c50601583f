// The user-priority gate: while the user places, cancels or edits something, automatic work
// waits in a queue and the coordinator holds background traffic back.
import type { ApiTrafficCoordinator } from "./coordinator";
import { randomText, type Clock, type Random, type TimerId } from "./ports";

export const CATEGORY_WEIGHTS: Record<string, number> = {
  reverse_position: 100,
  position_change: 80,
  order_operation: 60,
  order: 60,
  manual: 50,
  settings_form: 20,
  form: 20,
  reporting_request: 10,
  report: 10,
  page: 10,
};

export function categoryWeight(category: string): number {
  return CATEGORY_WEIGHTS[category] ?? CATEGORY_WEIGHTS.manual;
}

/** Runs at once even while other automatic work runs. */
export const IMMEDIATE_TASKS = new Set(["30s_MissingOrderGuard", "Timer-2-PriceCheck"]);
/** Queued only once. */
export const SINGLE_QUEUED_TASK = "30s_MissingOrderGuard";

export interface UserAction {
  id: string;
  name: string;
  category: string;
  weight: number;
  source: string;
  start: number;
  timeoutMs: number;
}

interface QueuedTask {
  id: string;
  taskName: string;
  task: () => unknown;
  enqueuedAt: number;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface UserPriorityStatus {
  isUserPriorityActive: boolean;
  activeActions: UserAction[];
  highestWeight: number;
  queueLength: number;
  isAutoTaskRunning: boolean;
  isProcessingQueue: boolean;
}

export class UserPriorityManager {
  private actions = new Map<string, UserAction>();
  private timers = new Map<string, TimerId>();
  private queue: QueuedTask[] = [];
  private autoRunning = false;
  private processing = false;
  private seq = 0;
  private readonly random: Random;

  constructor(
    private readonly clock: Clock,
    private readonly coordinator: Pick<ApiTrafficCoordinator, "registerHighPriority">,
    random?: Random,
  ) {
    this.random = random ?? Math.random;
  }

  startUserAction(name: string, category = "manual", source = "desktop", timeoutMs = 15_000): string {
    const now = this.clock.now();
    let id = `user_act_${now}_${randomText(this.random, 5)}`;
    // Two actions of one millisecond must not share an id, or ending one ends both.
    while (this.actions.has(id)) id = `user_act_${now}_${(++this.seq).toString(36).padStart(5, "0").slice(-5)}`;
    this.actions.set(id, { id, name, category, weight: categoryWeight(category), source, start: now, timeoutMs });
    this.coordinator.registerHighPriority(timeoutMs);
    this.timers.set(
      id,
      this.clock.setTimeout(() => {
        if (!this.actions.has(id)) return;
        console.warn(`[UserPriority] action "${name}" timed out after ${timeoutMs} ms`);
        this.endUserAction(id);
      }, timeoutMs),
    );
    return id;
  }

  endUserAction(id: string): void {
    this.clock.clearTimeout(this.timers.get(id));
    this.timers.delete(id);
    this.actions.delete(id);
    if (!this.isUserPriorityActive()) void this.processQueue();
  }

  isUserPriorityActive(): boolean {
    const now = this.clock.now();
    for (const [id, action] of this.actions) {
      if (now - action.start >= action.timeoutMs) {
        this.actions.delete(id);
        this.clock.clearTimeout(this.timers.get(id));
        this.timers.delete(id);
      }
    }
    return this.actions.size > 0;
  }

  getHighestActivePriorityWeight(): number {
    if (!this.isUserPriorityActive()) return 0;
    return Math.max(...[...this.actions.values()].map((a) => a.weight));
  }

  checkShouldYield(): boolean {
    return this.isUserPriorityActive();
  }

  requestAutoTaskExecution<T>(taskName: string, task: () => T | Promise<T>): Promise<T | undefined> {
    if (this.isUserPriorityActive()) {
      if (taskName === SINGLE_QUEUED_TASK && this.queue.some((q) => q.taskName === taskName)) {
        return Promise.resolve(undefined);
      }
      return this.enqueue(taskName, task);
    }
    if (IMMEDIATE_TASKS.has(taskName)) return Promise.resolve().then(task);
    if (this.autoRunning || this.queue.length > 0) {
      const queued = this.enqueue(taskName, task);
      void this.processQueue();
      return queued;
    }
    return this.runOne(task);
  }

  getStatus(): UserPriorityStatus {
    return {
      isUserPriorityActive: this.isUserPriorityActive(),
      activeActions: [...this.actions.values()],
      highestWeight: this.getHighestActivePriorityWeight(),
      queueLength: this.queue.length,
      isAutoTaskRunning: this.autoRunning,
      isProcessingQueue: this.processing,
    };
  }

  private enqueue<T>(taskName: string, task: () => T | Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.queue.push({
        id: `auto_${++this.seq}`,
        taskName,
        task,
        enqueuedAt: this.clock.now(),
        resolve: resolve as (v: unknown) => void,
        reject,
      });
    });
  }

  private async runOne<T>(task: () => T | Promise<T>): Promise<T> {
    this.autoRunning = true;
    try {
      return await task();
    } finally {
      this.autoRunning = false;
      void this.processQueue();
    }
  }

  // One task at a time, in order; a new user action stops the run between two tasks.
  private async processQueue(): Promise<void> {
    if (this.processing || this.autoRunning) return;
    this.processing = true;
    try {
      while (this.queue.length > 0 && !this.isUserPriorityActive()) {
        const next = this.queue.shift() as QueuedTask;
        this.autoRunning = true;
        try {
          next.resolve(await next.task());
        } catch (reason) {
          next.reject(reason);
        } finally {
          this.autoRunning = false;
        }
      }
    } finally {
      this.processing = false;
    }
  }
}
