// The clock every wait of the pages reads. Tests swap the global timers for fake ones, so the
// default clock looks the globals up at call time instead of capturing them.

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
};

export function sleep(ms: number, clock: Clock = systemClock): Promise<void> {
  return new Promise((resolve) => clock.setTimeout(resolve, ms));
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string; status?: number };

export function failure(error: string, status?: number): { ok: false; error: string; status?: number } {
  return status === undefined ? { ok: false, error } : { ok: false, error, status };
}

/**
 * fetch() with a time limit: the request is aborted when the limit passes and the outcome says
 * so in words. Never rejects.
 */
export async function fetchWithLimit(
  fetchFn: typeof fetch,
  url: string,
  init: RequestInit,
  limitMs: number,
  clock: Clock = systemClock,
): Promise<Outcome<Response>> {
  const abort = new AbortController();
  let timer: unknown;
  const expired = new Promise<Outcome<Response>>((resolve) => {
    timer = clock.setTimeout(() => {
      abort.abort();
      resolve(failure(`no answer within ${limitMs} ms`));
    }, limitMs);
  });
  const answered = fetchFn(url, { ...init, signal: abort.signal }).then(
    (response): Outcome<Response> => ({ ok: true, value: response }),
    (reason: unknown): Outcome<Response> =>
      failure(reason instanceof Error ? reason.message : String(reason)),
  );
  try {
    return await Promise.race([answered, expired]);
  } finally {
    clock.clearTimeout(timer);
  }
}

/** Reads a JSON body; an empty body is null, a body that is not JSON a failure. */
export async function readJson(response: Response): Promise<Outcome<unknown>> {
  let text: string;
  try {
    text = await response.text();
  } catch (reason) {
    return failure(`body unreadable: ${reason instanceof Error ? reason.message : String(reason)}`);
  }
  if (text.trim() === "") return { ok: true, value: null };
  try {
    return { ok: true, value: JSON.parse(text) as unknown };
  } catch {
    return failure(`answer is not JSON: ${text.slice(0, 80)}`);
  }
}

/** Rejects with `text` when the promise has not settled within `ms`. */
export function withTimeLimit<T>(promise: Promise<T>, ms: number, text: string, clock: Clock = systemClock): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = clock.setTimeout(() => reject(new Error(text)), ms);
    promise.then(
      (value) => { clock.clearTimeout(timer); resolve(value); },
      (reason: unknown) => { clock.clearTimeout(timer); reject(reason); },
    );
  });
}
