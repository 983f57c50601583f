// Identical reads asked at the same time (the session take-over and the desk both read the
// open orders and the balance at start) go to the program once and share the answer.

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export function sharingReads(invoke: Invoke, names: readonly string[]): Invoke {
  const running = new Map<string, Promise<unknown>>();
  return <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    if (!names.includes(name)) return invoke<T>(name, args);
    const key = `${name} ${JSON.stringify(args ?? {})}`;
    const existing = running.get(key);
    if (existing) return existing as Promise<T>;
    const call = invoke<T>(name, args).finally(() => running.delete(key));
    running.set(key, call);
    return call;
  };
}
