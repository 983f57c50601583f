// The pages' one road to the program: the object that the desktop shell injects into every
// page before its first script runs. Everything the pages ask of the program goes through
// here, so a page never touches window.quorvel itself.

export type Unlisten = () => void;

/** The injected object, as the shell provides it. */
export interface QuorvelHost {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  emit(event: string, payload?: unknown): void | Promise<void>;
}

declare global {
  interface Window {
    quorvel?: QuorvelHost;
  }
}

/** A failed command call; `message` is the program's (or the shell's) refusal text. */
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, text: string) {
    super(text);
    this.name = "CommandError";
    this.command = command;
  }
}

export const NO_BRIDGE_TEXT = "desktop bridge not available";

type HostSource = { quorvel?: QuorvelHost } | undefined;

function defaultSource(): HostSource {
  return typeof window === "undefined" ? undefined : window;
}

/** The injected object, or undefined outside the desktop program (a plain browser). */
export function bridgeHost(source: HostSource = defaultSource()): QuorvelHost | undefined {
  const host = source?.quorvel;
  return host && typeof host.invoke === "function" ? host : undefined;
}

export function bridgePresent(source: HostSource = defaultSource()): boolean {
  return bridgeHost(source) !== undefined;
}

/** The text of whatever a failed call rejected with: the shell rejects with plain texts. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object") {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  if (reason === undefined) return "unknown error";
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

/** Calls a program command with named arguments; rejects with a CommandError. */
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  source: HostSource = defaultSource(),
): Promise<T> {
  const host = bridgeHost(source);
  if (!host) throw new CommandError(name, NO_BRIDGE_TEXT);
  try {
    return (await host.invoke(name, args)) as T;
  } catch (reason) {
    throw new CommandError(name, errorText(reason));
  }
}

export type CallOutcome<T> = { ok: true; value: T } | { ok: false; error: string };

/** invoke() for callers that fall back instead of failing: never rejects. */
export async function tryInvoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  source: HostSource = defaultSource(),
): Promise<CallOutcome<T>> {
  try {
    return { ok: true, value: await invoke<T>(name, args, source) };
  } catch (reason) {
    return { ok: false, error: errorText(reason) };
  }
}

/**
 * Listens to an application event. Resolves to the function that stops listening; that
 * function is safe to call more than once. A handler that throws is logged and does not
 * stop later events.
 */
export async function listen<P = unknown>(
  event: string,
  handler: (payload: P) => void,
  source: HostSource = defaultSource(),
): Promise<Unlisten> {
  const host = bridgeHost(source);
  if (!host) throw new CommandError(`listen ${event}`, NO_BRIDGE_TEXT);
  const guarded = (payload: unknown) => {
    try {
      handler(payload as P);
    } catch (reason) {
      console.error(`[Bridge] handler of ${event} failed: ${errorText(reason)}`);
    }
  };
  let stop: Unlisten;
  try {
    stop = await host.listen(event, guarded);
  } catch (reason) {
    throw new CommandError(`listen ${event}`, errorText(reason));
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    if (typeof stop === "function") stop();
  };
}

/** Sends an application-wide event from this page. */
export async function emit(
  event: string,
  payload?: unknown,
  source: HostSource = defaultSource(),
): Promise<void> {
  const host = bridgeHost(source);
  if (!host) throw new CommandError(`emit ${event}`, NO_BRIDGE_TEXT);
  try {
    await host.emit(event, payload);
  } catch (reason) {
    throw new CommandError(`emit ${event}`, errorText(reason));
  }
}
