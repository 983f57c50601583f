// Mounting a dialog into happy-dom with a fake program, a fake cloud and core, and storages in
// memory; the helpers act the way a user does (type, click) and let pending work settle.
import { render, type ComponentChild } from "preact";
import { afterEach, beforeEach, vi } from "vitest";
import { act } from "preact/test-utils";
import type { HttpAnswer, HttpRequest, KeyStore, LauncherPorts } from "../../src/dialogs/launcher";
import { FakeHost, flush } from "../fake-host";

export class MemoryStore implements KeyStore {
  items = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v);
  }
  getItem(key: string): string | null {
    return this.items.has(key) ? (this.items.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

export type Route = HttpAnswer | "hang" | "fail" | ((req: HttpRequest | undefined, path: string) => HttpAnswer | "hang" | "fail");

export function json(data: unknown, status = 200): HttpAnswer {
  return { ok: status >= 200 && status < 300, status, data, text: JSON.stringify(data) };
}

/** A loopback peer in miniature: answers by the op (cloud) or path (core), records every request. */
export class FakePeer {
  requests: Array<{ path: string; req?: HttpRequest }> = [];
  constructor(public routes: Record<string, Route> = {}) {}

  private route(path: string): Route | undefined {
    const op = /[?&]op=([^&]+)/.exec(path)?.[1];
    return (op !== undefined ? this.routes[op] : undefined) ?? this.routes[path.split("?")[0]];
  }

  port = (path: string, req?: HttpRequest): Promise<HttpAnswer> => {
    this.requests.push({ path, req });
    let answer = this.route(path);
    if (typeof answer === "function") answer = answer(req, path);
    if (answer === undefined) return Promise.resolve(json({ error: "not found" }, 404));
    if (answer === "hang") return new Promise(() => undefined);
    if (answer === "fail") return Promise.reject(new Error("connection refused"));
    return Promise.resolve(answer);
  };

  sent(op: string): Array<{ path: string; req?: HttpRequest }> {
    return this.requests.filter((r) => r.path.includes(`op=${op}`) || r.path.split("?")[0] === op);
  }
}

export interface Harness {
  host: FakeHost;
  cloud: FakePeer;
  core: FakePeer;
  ports: LauncherPorts;
  local: MemoryStore;
  session: MemoryStore;
  confirms: string[];
  parent: unknown[];
}

export function harness(opts: {
  answers?: ConstructorParameters<typeof FakeHost>[0];
  cloud?: Record<string, Route>;
  core?: Record<string, Route>;
  local?: Record<string, string>;
  session?: Record<string, string>;
  confirm?: boolean;
  bridge?: boolean;
} = {}): Harness {
  const host = new FakeHost(opts.answers ?? {});
  const cloud = new FakePeer(opts.cloud);
  const core = new FakePeer(opts.core);
  const local = new MemoryStore(opts.local);
  const session = new MemoryStore(opts.session);
  const confirms: string[] = [];
  const parent: unknown[] = [];
  if (opts.bridge === false) delete window.quorvel;
  else window.quorvel = host;
  const ports: LauncherPorts = {
    cloud: cloud.port, core: core.port, local, session,
    now: () => 1_700_000_000_000,
    confirm: async (message) => {
      confirms.push(message);
      return opts.confirm ?? true;
    },
    postToParent: (message) => parent.push(message),
  };
  return { host, cloud, core, ports, local, session, confirms, parent };
}

let root: HTMLElement | null = null;

export function mount(node: ComponentChild): void {
  unmount();
  root = document.createElement("div");
  document.body.appendChild(root);
  act(() => {
    render(node, root as HTMLElement);
  });
}

export function unmount(): void {
  if (!root) return;
  const r = root;
  act(() => {
    render(null, r);
  });
  r.remove();
  root = null;
}

/** Each test of the file on fake timers, its dialog unmounted after it. */
export function dialogEachOnFakeTime(): void {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    unmount();
    vi.useRealTimers();
  });
}

/** Lets promises and the renders they cause run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await flush();
    });
  }
}

/** Moves the fake clock and lets what it wakes run. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

export function el<T extends HTMLElement = HTMLElement>(testid: string): T {
  const found = document.querySelector(`[data-testid="${testid}"]`);
  if (!found) throw new Error(`no element with data-testid="${testid}"`);
  return found as T;
}

export function maybe(testid: string): HTMLElement | null {
  return document.querySelector(`[data-testid="${testid}"]`);
}

export function all(testid: string): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
}

export async function click(testid: string): Promise<void> {
  await act(async () => {
    el(testid).click();
  });
  await settle();
}

export async function type(testid: string, value: string): Promise<void> {
  await act(async () => {
    const input = el<HTMLInputElement>(testid);
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

export async function blur(testid: string): Promise<void> {
  await act(async () => {
    el(testid).dispatchEvent(new FocusEvent("blur"));
    el(testid).dispatchEvent(new FocusEvent("focusout", { bubbles: true }));
  });
  await settle();
}

export function calls(h: Harness, name: string) {
  return h.host.calls.filter((c) => c.name === name).map((c) => c.args);
}
