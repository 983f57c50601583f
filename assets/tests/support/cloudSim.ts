// The real cloud stand-in (quorvel-cloud-sim) as a process for the interface's tests. Under
// ctest the build names it (QUORVEL_CLOUD_SIM) and the tests must run; a bare `vitest run` in a
// tree without a build skips them.
import { type ChildProcess, spawn } from "node:child_process";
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
  stop(): void;
}

export function startCloudSim(deviceId: string): Promise<CloudSim> {
  const path = CLOUD_SIM;
  if (!path) return Promise.reject(new Error("no cloud stand-in built"));
  return new Promise((done, fail) => {
    const child: ChildProcess = spawn(
      path, ["--plain", "--open", "--device-id", deviceId, "--control-token", CONTROL_TOKEN],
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
          const answer = await fetch(`${base}${route}`, {
            method,
            headers: { "X-Control-Token": CONTROL_TOKEN, "Content-Type": "application/json" },
            body: body === undefined ? undefined : JSON.stringify(body),
          });
          if (!answer.ok) throw new Error(`control ${method} ${route}: HTTP ${answer.status}`);
          return answer.json();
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
