// One machine per account: while signed in on the desk, the page asks whether the account is
// active on another machine, and closes the program when it is.
import { pageTimers, type Timers } from "./timers";

export const TAKEOVER_FIRST_CHECK_MS = 10_000;
export const TAKEOVER_INTERVAL_MS = 20_000;

export const TAKEOVER_TEXT = {
  EN: "Your account has been logged in on another computer. This Quorvel application will now close.",
  TR: "Hesabınız başka bir bilgisayarda açıldığı için bu cihazdaki Quorvel uygulaması kapatılacaktır.",
} as const;

export interface TakeoverPorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  userCode(): string;
  language(): string;
  notify(text: string): void;
  closeWindow(): void;
  timers?: Timers;
}

/** The session take-over check; start() once signed in outside the management hub. */
export class SessionTakeoverCheck {
  private machineId: string | null = null;
  private handle: unknown;
  private running = false;
  private readonly timers: Timers;

  constructor(private readonly ports: TakeoverPorts) {
    this.timers = ports.timers ?? pageTimers;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.handle = this.timers.setTimeout(() => {
      void this.check();
      if (this.running) this.handle = this.timers.setInterval(() => void this.check(), TAKEOVER_INTERVAL_MS);
    }, TAKEOVER_FIRST_CHECK_MS);
  }

  stop(): void {
    this.running = false;
    this.timers.clearTimeout(this.handle);
    this.timers.clearInterval(this.handle);
  }

  get active(): boolean {
    return this.running;
  }

  /** One check; true when another machine holds the account (and the program is closing). */
  async check(): Promise<boolean> {
    if (!this.running) return false;
    const userCode = this.ports.userCode();
    if (!userCode) return false;
    try {
      if (this.machineId === null) this.machineId = String(await this.ports.invoke("get_machine_id"));
      const answer = await this.ports.invoke<Record<string, unknown> | null>("check_user_active_session", { userCode });
      const other = answer?.machineId;
      if (!answer?.isActive || typeof other !== "string" || other === "" || other === this.machineId) return false;
    } catch {
      return false;  // a failed answer is tried again at the next interval
    }
    if (!this.running) return false;
    this.stop();
    this.ports.notify(this.ports.language() === "TR" ? TAKEOVER_TEXT.TR : TAKEOVER_TEXT.EN);
    try {
      await this.ports.invoke("exit_app", { isSessionTakeover: true });
    } catch {
      this.ports.closeWindow();
    }
    return true;
  }
}
