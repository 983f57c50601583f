// Restoring a user's page data on sign-in: the cached balances, the language, the on-chain
// alarm keys, and the user's settings from the first source that has them.
import { errorText } from "../bridge";

/** The alarm limits above which a stored value was a unit mistake; they are put back. */
export function clampWhaleValue(value: number): number {
  return value >= 10_000_000 ? 100_000 : value;
}
export function clampMaxGas(value: number): number {
  return value >= 10 ? 1 : value;
}

const ALARM_KEYS: Array<[string, string]> = [
  ["alertsEnabled", "quorvel_alerts_enabled"],
  ["alertsMuted", "quorvel_alerts_muted"],
  ["alertMinFng", "quorvel_alert_min_fng"],
  ["alertMaxFng", "quorvel_alert_max_fng"],
  ["alertWhaleValue", "quorvel_alert_whale_value"],
  ["alertMaxGas", "quorvel_alert_max_gas"],
  ["alertMinTakerBuy", "quorvel_alert_min_taker_buy"],
];

/** Writes an alarm record ({alertsEnabled, …}) to the local alarm keys; returns what was written. */
export function writeAlarmKeys(alarms: Record<string, unknown>, local: Storage): Record<string, string> {
  const written: Record<string, string> = {};
  for (const [member, key] of ALARM_KEYS) {
    const raw = alarms[member];
    if (raw === undefined || raw === null || raw === "") continue;
    let value = String(raw);
    const n = Number(raw);
    if (member === "alertWhaleValue" && Number.isFinite(n)) value = String(clampWhaleValue(n));
    if (member === "alertMaxGas" && Number.isFinite(n)) value = String(clampMaxGas(n));
    local.setItem(key, value);
    written[key] = value;
  }
  return written;
}

export interface RestoredData {
  futuresBalance: number;
  spotBalance: number;
  totalBalance: number;
  netPosition: number;
  language: string | null;
}

function cachedNumber(local: Storage, key: string): number {
  const n = Number.parseFloat(local.getItem(key) ?? "");
  return Number.isFinite(n) ? n : 0;
}

/** The stored page data of a user (the tracked assets are the caller's, from the cloud). */
export function restoreAllUserDataOnLogin(userCode: string, local: Storage): RestoredData {
  const code = userCode.toUpperCase();
  const futuresBalance = cachedNumber(local, `quorvel_cached_futures_balance_${code}`);
  const spotBalance = cachedNumber(local, `quorvel_cached_spot_balance_${code}`);
  const language = local.getItem(`user_language_${code}`);
  if (language) local.setItem("user_language", language);
  const alarms = local.getItem(`user_onchain_alarms_${code}`);
  if (alarms) {
    try {
      const parsed: unknown = JSON.parse(alarms);
      if (parsed && typeof parsed === "object") writeAlarmKeys(parsed as Record<string, unknown>, local);
    } catch { /* a broken record restores nothing */ }
  }
  return { futuresBalance, spotBalance, totalBalance: futuresBalance + spotBalance, netPosition: 0, language };
}

// ---- the user's settings ----------------------------------------------------------------

export type SettingsDoc = Record<string, unknown>;

function asObject(value: unknown): SettingsDoc | null {
  if (typeof value === "string") {
    try { value = JSON.parse(value); } catch { return null; }
  }
  return value && typeof value === "object" && !Array.isArray(value) && Object.keys(value).length > 0
    ? (value as SettingsDoc) : null;
}

/** The cloud route's answer: `Settings` or `settings`, an object or JSON text. */
export function settingsFromCloud(answer: unknown): SettingsDoc | null {
  const a = asObject(answer);
  return a ? asObject(a.Settings ?? a.settings) : null;
}

/** The core's answer: {settings} or the settings object itself. */
export function settingsFromCore(answer: unknown): SettingsDoc | null {
  const a = asObject(answer);
  if (!a) return null;
  return "settings" in a ? asObject(a.settings) : a;
}

export interface SettingsSources {
  userCode: string;
  token: string;
  cloud(userCode: string, token: string): Promise<unknown>;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  core(): Promise<unknown>;
  local: Storage;
  log?(text: string): void;
}

export type SettingsSource = "cloud" | "command" | "core" | "local";

/** The user's settings from the first source that yields them, in the fixed order. */
export async function loadUserSettings(s: SettingsSources): Promise<{ source: SettingsSource; settings: SettingsDoc } | null> {
  const code = s.userCode.toUpperCase();
  const tries: Array<[SettingsSource, () => Promise<SettingsDoc | null>]> = [
    ["cloud", async () => settingsFromCloud(await s.cloud(code, s.token))],
    ["command", async () => {
      const answer = await s.invoke("load_user_settings", {
        userCode: code, token: s.token === "launcher_auth" || s.token === "" ? null : s.token,
      });
      return settingsFromCloud(answer) ?? settingsFromCore(answer);
    }],
    ["core", async () => settingsFromCore(await s.core())],
    ["local", async () => asObject(s.local.getItem(`quorvel_settings_${code}`)) ?? asObject(s.local.getItem("quorvel-settings"))],
  ];
  for (const [source, read] of tries) {
    try {
      const settings = await read();
      if (settings) return { source, settings };
    } catch (reason) {
      s.log?.(`settings from ${source} unavailable: ${errorText(reason)}`);
    }
  }
  return null;
}
