// The remote server form, the set-up progress and the remote status check: the rules the
// remote set-up and stop dialogs share, kept apart from the components so they read plainly.
import { jsonValue, record, textOf, truthy, tryInvokeWithin, type KeyStore, type LauncherPorts } from "./shared";

const STATUS_LIMIT_MS = 10_000;
import type { DialogText } from "./texts";

export type AuthKind = "password" | "key";

export interface ServerEntry {
  host: string;
  port: string;
  username: string;
  auth: AuthKind;
  password: string;
  keyPath: string;
  keyContent: string;
}

/** The command's `RemoteServerConfig`; the secret of the mode not chosen is never sent. */
export interface RemoteServerConfig {
  host: string;
  port: number;
  username: string;
  password: string | null;
  privateKeyPath: string | null;
  privateKeyContent: string | null;
}

export function emptyEntry(): ServerEntry {
  return { host: "", port: "", username: "root", auth: "password", password: "", keyPath: "", keyContent: "" };
}

function validPort(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= 1 && n <= 65535;
}

/** The set-up form's checks, in the order the user sees them; null when the entry can go. */
export function checkSetupEntry(e: ServerEntry): DialogText | null {
  if (!e.host.trim()) return "remote.errHost";
  if (e.port.trim() && !validPort(e.port.trim())) return "remote.errPort";
  if (!e.username.trim()) return "remote.errUser";
  if (e.auth === "password" && !e.password) return "remote.errPassword";
  if (e.auth === "key" && !e.keyPath.trim() && !e.keyContent.trim()) return "remote.errKey";
  return null;
}

/** The stop form's checks: a port that is not a number simply means 22. */
export function checkStopEntry(e: ServerEntry): DialogText | null {
  if (!e.host.trim()) return "remote.errHost";
  if (e.auth === "password" && !e.password) return "remote.errPassword";
  if (e.auth === "key" && !e.keyPath.trim() && !e.keyContent.trim()) return "stop.errKey";
  return null;
}

export function toConfig(e: ServerEntry): RemoteServerConfig {
  const port = validPort(e.port.trim()) ? Number(e.port.trim()) : 22;
  const key = e.auth === "key";
  return {
    host: e.host.trim(),
    port,
    username: e.username.trim() || "root",
    password: key ? null : e.password,
    privateKeyPath: key && e.keyPath.trim() ? e.keyPath.trim() : null,
    privateKeyContent: key && e.keyContent.trim() ? e.keyContent : null,
  };
}

/** "root@host", with ":port" only when the user typed one. */
export function targetText(e: ServerEntry): string {
  return `${e.username.trim() || "root"}@${hostText(e)}`;
}

export function hostText(e: ServerEntry): string {
  return e.port.trim() ? `${e.host.trim()}:${e.port.trim()}` : e.host.trim();
}

/**
 * The default port is noise in the messages the user reads: without a typed port (or with 22)
 * every ":22" after a host that is not the start of a longer number goes.
 */
export function hideDefaultPort(text: string, typedPort: string): string {
  const port = typedPort.trim();
  if (port && port !== "22") return text;
  return text.replace(/(?<=[\w\]])\:22(?!\d)/g, "");
}

export type RowState = "waiting" | "running" | "done" | "error";

export interface ProvisionRow {
  state: RowState;
  note?: string;
}

export interface ProvisionView {
  percent: number;
  rows: ProvisionRow[];
  log: string[];
}

export const PROVISION_STEPS = 5;

export function startingView(logLine: string, connecting: string): ProvisionView {
  const rows: ProvisionRow[] = Array.from({ length: PROVISION_STEPS }, () => ({ state: "waiting" as RowState }));
  rows[0] = { state: "running", note: connecting };
  return { percent: 8, rows, log: [logLine] };
}

export interface ProvisionProgress {
  step?: number;
  totalSteps?: number;
  status?: string;
  message?: string;
}

/** One progress event applied to the view: the bar never shows 100 % before the answer. */
export function applyProgress(view: ProvisionView, event: ProvisionProgress, typedPort: string): ProvisionView {
  const step = Number.isFinite(event.step) && (event.step as number) > 0 ? (event.step as number) : 1;
  const total = Number.isFinite(event.totalSteps) && (event.totalSteps as number) > 0 ? (event.totalSteps as number) : PROVISION_STEPS;
  const percent = Math.min(95, Math.round((step / total) * 100));
  const message = event.message ? hideDefaultPort(event.message, typedPort) : undefined;
  const rows = view.rows.map((_, i): ProvisionRow => {
    const n = i + 1;
    if (n < step) return { state: "done" };
    if (n > step) return { state: "waiting" };
    if (event.status === "success") return { state: "done" };
    if (event.status === "error") return { state: "error" };
    return { state: "running", note: message };
  });
  return { percent, rows, log: message ? [...view.log, message] : view.log };
}

export function finishedView(view: ProvisionView, logLine: string): ProvisionView {
  return { percent: 100, rows: view.rows.map(() => ({ state: "done" })), log: [...view.log, logLine] };
}

export function failedView(view: ProvisionView, logLine: string): ProvisionView {
  let current = view.rows.findIndex((r) => r.state === "running" || r.state === "error");
  if (current < 0) current = Math.max(0, view.rows.findIndex((r) => r.state === "waiting"));
  const rows = view.rows.map((r, i): ProvisionRow => (i === current ? { state: "error" } : r));
  return { ...view, rows, log: [...view.log, logLine] };
}

const SSH_KEYS = {
  host: "quorvel_vds_ssh_host",
  port: "quorvel_vds_ssh_port",
  user: "quorvel_vds_ssh_user",
  auth: "quorvel_vds_ssh_auth_type",
  pass: "quorvel_vds_ssh_pass",
  keyPath: "quorvel_vds_ssh_key_path",
  keyContent: "quorvel_vds_ssh_key_content",
} as const;

/** Remembers the server: where in local storage, the secrets for the running session only. */
export function rememberEntry(local: KeyStore, session: KeyStore, e: ServerEntry): void {
  local.setItem(SSH_KEYS.host, e.host.trim());
  local.setItem(SSH_KEYS.port, e.port.trim() || "22");
  local.setItem(SSH_KEYS.user, e.username.trim() || "root");
  local.setItem(SSH_KEYS.auth, e.auth);
  // An older build kept the password in local storage; it never stays there.
  local.removeItem(SSH_KEYS.pass);
  if (e.auth === "password") {
    session.setItem(SSH_KEYS.pass, e.password);
  } else {
    session.setItem(SSH_KEYS.keyPath, e.keyPath.trim());
    session.setItem(SSH_KEYS.keyContent, e.keyContent);
  }
}

export function rememberedEntry(local: KeyStore, session: KeyStore): ServerEntry {
  const auth = local.getItem(SSH_KEYS.auth) === "key" ? "key" : "password";
  return {
    host: local.getItem(SSH_KEYS.host) || session.getItem(SSH_KEYS.host) || local.getItem("quorvel_vds_host") || "",
    port: local.getItem(SSH_KEYS.port) || "22",
    username: local.getItem(SSH_KEYS.user) || "root",
    auth,
    password: session.getItem(SSH_KEYS.pass) ?? "",
    keyPath: session.getItem(SSH_KEYS.keyPath) ?? "",
    keyContent: session.getItem(SSH_KEYS.keyContent) ?? "",
  };
}

export type RemoteStatus = { online: true; version?: string } | { online: false; error?: string };

function onlineFlag(value: Record<string, unknown>): boolean {
  return truthy(value.isOnline) || truthy(value.is_online) || truthy(value.active);
}

/**
 * Is the user's core running on the remote server? The program asks first; the cloud's engine
 * status is the second opinion. `error` is set only when the cloud could not be asked.
 */
export async function checkRemoteStatus(
  ports: LauncherPorts, userCode: string | null, deviceId: string | null,
): Promise<RemoteStatus> {
  if (!userCode) return { online: false };
  const asked = await tryInvokeWithin("check_remote_core_status", { userCode, deviceId: deviceId ?? null }, STATUS_LIMIT_MS);
  if (asked.ok) {
    const answer = record(jsonValue(asked.value));
    if (onlineFlag(answer)) return { online: true, version: textOf(answer.version) };
  }
  let query = `/api/sync?op=engineStatus&userCode=${encodeURIComponent(userCode)}&hostType=VDS`;
  if (deviceId) query += `&deviceId=${encodeURIComponent(deviceId)}`;
  query += `&_t=${ports.now()}`;
  try {
    const answer = await ports.cloud(query, { timeoutMs: 8000 });
    const top = record(answer.data);
    const data = { ...record(top.data), ...top };
    // The cloud reports the user's last engine wherever it runs; only one on the server counts here.
    const where = (textOf(data.hostType) ?? textOf(data.platform) ?? "VDS").toUpperCase();
    if (answer.ok && onlineFlag(data) && where === "VDS") return { online: true, version: textOf(data.version) };
    return { online: false };
  } catch (reason) {
    return { online: false, error: reason instanceof Error ? reason.message : String(reason) };
  }
}
