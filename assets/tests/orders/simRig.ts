// The real exchange simulator and the program's own commands (quorvel-invoke, the desktop
// dispatcher without its window) as processes on loopback, for the order modules' tests
// against real parts. The programs come from the C++ test build: QUORVEL_TEST_PROGRAMS names
// their folder, else <repo>/build/test/tests.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repo = resolve(fileURLToPath(new URL("../../..", import.meta.url)));

export function programsDir(): string | undefined {
  const named = process.env.QUORVEL_TEST_PROGRAMS;
  const dir = named ?? join(repo, "build/test/tests");
  const present = existsSync(join(dir, "quorvel-invoke")) && existsSync(join(dir, "quorvel-exchange-sim"));
  // Under ctest the build names the folder: the cases must run there, never skip.
  if (named && !present) throw new Error(`QUORVEL_TEST_PROGRAMS holds no quorvel-invoke and quorvel-exchange-sim: ${named}`);
  return present ? dir : undefined;
}

/** Resolves with the first line `match` accepts, within `ms` (a bound for a broken run only). */
function firstLine(child: ChildProcessWithoutNullStreams, match: (line: string) => boolean, ms: number): Promise<string[]> {
  return new Promise((resolveLines, reject) => {
    const seen: string[] = [];
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no start-up line within ${ms} ms: ${seen.join("\n")}`)), ms);
    rl.on("line", (line) => {
      seen.push(line);
      if (match(line)) {
        clearTimeout(timer);
        rl.close();
        resolveLines(seen);
      }
    });
    child.once("exit", (code) => reject(new Error(`exited ${code} before starting: ${seen.join("\n")}`)));
  });
}

export class ExchangeSimProcess {
  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    readonly restPort: number,
    readonly env: Record<string, string>,
    readonly apiKey: string,
    readonly secretKey: string,
    private readonly token: string,
    private readonly ca: Buffer,
  ) {}

  static async start(dir: string, extra: string[] = []): Promise<ExchangeSimProcess> {
    const child = spawn(join(dir, "quorvel-exchange-sim"), ["--walk-ms", "0", ...extra], { stdio: "pipe" });
    const lines = await firstLine(child, (l) => l.startsWith("Ctrl+C"), 30000);
    const value = (label: string) => {
      const line = lines.find((l) => l.trim().startsWith(label));
      if (!line) throw new Error(`simulator start-up lacks ${label}`);
      return line.slice(line.indexOf(label) + label.length).trim();
    };
    const env: Record<string, string> = {};
    for (const l of lines) {
      const m = l.match(/^\s*export (QUORVEL_[A-Z_]+)=(.*)$/);
      if (m) env[m[1]] = m[2];
    }
    const rest = value("REST (fapi, api, sapi):");
    return new ExchangeSimProcess(
      child,
      Number(rest.slice(rest.lastIndexOf(":") + 1)),
      env,
      value("API key:"),
      value("secret key:"),
      value("control token:"),
      readFileSync(env.QUORVEL_CA_BUNDLE),
    );
  }

  control(method: "GET" | "POST", path: string, body?: unknown): Promise<unknown> {
    return new Promise((resolveAnswer, reject) => {
      const payload = body === undefined ? undefined : JSON.stringify(body);
      const req = request(
        {
          host: "127.0.0.1",
          port: this.restPort,
          method,
          path,
          ca: this.ca,
          headers: { "X-Control-Token": this.token, ...(payload ? { "Content-Type": "application/json" } : {}) },
        },
        (res) => {
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (c) => (text += c));
          res.on("end", () => {
            if ((res.statusCode ?? 500) >= 400) reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
            else resolveAnswer(text ? JSON.parse(text) : null);
          });
        },
      );
      req.on("error", reject);
      if (payload) req.write(payload);
      req.end();
    });
  }

  stop(): void {
    this.child.kill("SIGTERM");
  }
}

/** One quorvel-invoke run reading its script from a pipe: one command a line, answers in order. */
export class InvokeProcess {
  private readonly waiting: Array<{ resolve(v: unknown): void; reject(e: unknown): void }> = [];
  private constructor(private readonly child: ChildProcessWithoutNullStreams) {
    createInterface({ input: child.stdout }).on("line", (line) => {
      const next = this.waiting.shift();
      if (!next) return;
      let parsed: { ok?: unknown; error?: string };
      try {
        parsed = JSON.parse(line);
      } catch {
        next.reject(`unreadable answer line: ${line}`);
        return;
      }
      if ("error" in parsed) next.reject(parsed.error);
      else next.resolve(parsed.ok);
    });
    child.stderr.resume();
    child.once("exit", () => {
      for (const w of this.waiting.splice(0)) w.reject("quorvel-invoke ended");
    });
  }

  static start(dir: string, dataDir: string, env: Record<string, string>): InvokeProcess {
    const child = spawn(join(dir, "quorvel-invoke"), ["--data-dir", dataDir, "--settle-seconds", "1", "--script", "-"], {
      stdio: "pipe",
      env: { PATH: "/usr/bin:/bin", QUORVEL_SECRET_SERVICE: "off", QUORVEL_PROXY: "", ...env },
    });
    return new InvokeProcess(child);
  }

  invoke = (command: string, args: Record<string, unknown>): Promise<unknown> =>
    new Promise((resolveAnswer, reject) => {
      this.waiting.push({ resolve: resolveAnswer, reject });
      this.child.stdin.write(`${command} ${JSON.stringify(args)}\n`);
    });

  stop(): void {
    this.child.stdin.end();
    this.child.kill("SIGTERM");
  }
}

export function tempDir(): { path: string; remove(): void } {
  const path = mkdtempSync(join(tmpdir(), "order-sim-"));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}
