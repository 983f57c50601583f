// The splash page's progress run and its hand-over to the main window. The timers, the
// random source and the page's outputs are passed in, so the run can be driven step by step.

import { bridgePresent, errorText, invoke } from "./bridge";

export const STATUS_TEXTS = [
  "Starting application",
  "Loading desktop interface",
  "Preparing components",
  "Loading settings",
  "Establishing connections",
  "Completing...",
] as const;

// Progress above which the status moves on from index i to i + 1 (the last one needs 100).
const STATUS_THRESHOLDS = [15, 30, 50, 70] as const;

export const STEP_MIN = 4.17;
export const STEP_MAX = 12.5;
export const WAIT_MIN_MS = 180;
export const WAIT_MAX_MS = 420;
export const HANDOVER_DELAY_MS = 500;
export const LATE_CHECK_MS = 5000;
export const HANDOVER_COMMANDS = ["show_main_window", "maximize_window", "close_splash_window"] as const;

/** The status index after a step: at most one move, and only past the next threshold. */
export function nextStatusIndex(index: number, progress: number): number {
  if (index < STATUS_THRESHOLDS.length) {
    return progress > STATUS_THRESHOLDS[index] ? index + 1 : index;
  }
  if (index === STATUS_THRESHOLDS.length) return progress >= 100 ? index + 1 : index;
  return index;
}

/** One step's progress: a random amount in [STEP_MIN, STEP_MAX] added, capped at 100. */
export function nextProgress(progress: number, random: number): number {
  return Math.min(100, progress + STEP_MIN + random * (STEP_MAX - STEP_MIN));
}

export interface SplashView {
  setProgress(percent: number): void;
  setStatus(text: string): void;
}

export interface SplashEnv {
  random(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  navigate(url: string): void;
  log(text: string): void;
  // Where the injected bridge object is looked up (the page's window).
  source?: Parameters<typeof invoke>[2];
}

/** Calls the three hand-over commands in order, each after the previous one answered. */
export async function handOver(env: SplashEnv): Promise<void> {
  if (!bridgePresent(env.source)) {
    env.navigate("index.html");
    return;
  }
  for (const command of HANDOVER_COMMANDS) {
    try {
      await invoke(command, {}, env.source);
    } catch (reason) {
      env.log(`[Splash] ${command} failed: ${errorText(reason)}`);
      return;
    }
  }
}

/** Starts the run: progress steps, the hand-over at 100 and the late check after 5 s. */
export function startSplash(view: SplashView, env: SplashEnv): void {
  let progress = 0;
  let status = 0;
  view.setProgress(progress);
  view.setStatus(STATUS_TEXTS[status]);

  const step = () => {
    progress = nextProgress(progress, env.random());
    status = nextStatusIndex(status, progress);
    view.setProgress(progress);
    view.setStatus(STATUS_TEXTS[status]);
    if (progress < 100) {
      env.setTimeout(step, WAIT_MIN_MS + env.random() * (WAIT_MAX_MS - WAIT_MIN_MS));
    } else {
      env.setTimeout(() => void handOver(env), HANDOVER_DELAY_MS);
    }
  };
  env.setTimeout(step, WAIT_MIN_MS + env.random() * (WAIT_MAX_MS - WAIT_MIN_MS));

  env.setTimeout(() => {
    const present = bridgePresent(env.source);
    env.log(`[Splash] desktop interface ${present ? "present" : "absent"}`);
    if (present) {
      invoke("show_main_window", {}, env.source).catch((reason) =>
        env.log(`[Splash] show_main_window failed: ${errorText(reason)}`));
    }
  }, LATE_CHECK_MS);
}
