// The real cloud stand-in (quorvel-cloud-sim) as a process for the interface's tests. Under
// ctest the build names it (QUORVEL_CLOUD_SIM) and the tests must run; a bare `vitest run` in a
// tree without a build skips them.
import { type ChildProcess, spawn } from "node:child_process";
import { request } from "node:http";
import { existsSync } from "node:fs";
import { resolve } from "node:path";

const candidates = [
  process.env.QUORVEL_CLOUD_SIM,
  resolve(__dirname, "../../../build/test/tests/quorvel-cloud-sim"),
].filter((p): p is string => !!p);

export const CLOUD_SIM = candidates.find((p) => existsSync(p));
if (process.env.QUORVEL_CLOUD_SIM && CLOUD_SIM !== process.env.QUORVEL_CLOUD_SIM)
  throw new Error(`QUORVEL_CLOUD_SIM names no file: ${process.env.QUORVEL_CLOUD_SIM}`);

export const CONTROL_TOKEN = "control-token-for-tests";

export interface CloudSim {
  base: string;
  /** A control route of the stand-in; rejects unless it answers 2xx. */
  control(method: string, path: string, body?: unknown): Promise<unknown>;
  /** One of the cloud's own routes, as a client calls it; the status and the JSON answer. */
  route(method: string, path: string, body?: unknown, headers?: Record<string, string>): Promise<{ status: number; body: unknown }>;
  stop(): void;
}

/** The stand-in on plain http serving anonymous requests too; `extra` adds its options (--user-code, --token…). */
export function startCloudSim(deviceId: string, extra: string[] = []): Promise<CloudSim> {
  const path = CLOUD_SIM;
  if (!path) return Promise.reject(new Error("no cloud stand-in built"));
  return new Promise((done, fail) => {
    const child: ChildProcess = spawn(
      path, ["--plain", "--open", "--device-id", deviceId, "--control-token", CONTROL_TOKEN, ...extra],
      { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const m = /cloud address:\s+(\S+)/.exec(out);
      if (!m) return;
      const base = m[1];
      done({
        base,
        control: async (method, route, body) => {
          const answer = await httpCall(method, `${base}${route}`, { "X-Control-Token": CONTROL_TOKEN, "Content-Type": "application/json" },
            body === undefined ? undefined : JSON.stringify(body));
          if (answer.status < 200 || answer.status > 299) throw new Error(`control ${method} ${route}: HTTP ${answer.status}`);
          return JSON.parse(answer.text);
        },
        route: async (method, route, body, headers = {}) => {
          const answer = await httpCall(method, `${base}${route}`, { "Content-Type": "application/json", ...headers },
            body === undefined ? undefined : JSON.stringify(body));
          let parsed: unknown = null;
          try { parsed = JSON.parse(answer.text); } catch { parsed = null; }
          return { status: answer.status, body: parsed };
        },
        stop: () => {
          child.removeAllListeners("exit");
          child.kill("SIGTERM");
        },
      });
    });
    child.on("exit", (code) => fail(new Error(`cloud stand-in exited (${code}): ${out}`)));
  });
}

/**
 * A fetch for a page under test that reaches the stand-in (plain http on loopback) through
 * Node's own http client, and refuses every other address as offline. happy-dom's fetch
 * would apply a browser's cross-origin rules to a server that is no browser's peer.
 */
export function standInFetch(base: string, seen: string[] = []) {
  return async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input instanceof Request ? input.url : input);
    seen.push(url);
    if (!url.startsWith(base)) throw new TypeError(`offline in this test: ${url}`);
    const headers: Record<string, string> = {};
    new Headers(init.headers ?? {}).forEach((value, key) => { headers[key] = value; });
    const answer = await httpCall(init.method ?? "GET", url, headers, typeof init.body === "string" ? init.body : undefined, init.signal ?? undefined);
    return new Response(answer.text, { status: answer.status });
  };
}

function httpCall(method: string, url: string, headers: Record<string, string>, body?: string,
                  signal?: AbortSignal): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, text: Buffer.concat(chunks).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("error", reject);
    signal?.addEventListener("abort", () => req.destroy(new Error("aborted")), { once: true });
    if (body !== undefined) req.write(body);
    req.end();
  });
}
