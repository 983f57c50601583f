// The change log: the asset changelog.json, else the vendor web site's copy, else one built-in
// entry. Texts are per language ("tr", "en", "ru", and "zn" or "zh" for Chinese).
import { type Clock, fetchWithLimit, readJson, systemClock } from "../../core/timers";
import type { PageLang } from "./rules";

export type Localised = Partial<Record<string, string>>;
export type LocalisedList = Partial<Record<string, string[]>> | string[];

export interface ChangelogEntry {
  version: string;
  releaseDate?: string;
  title?: Localised | string;
  summary?: Localised | string;
  badge?: Localised | string;
  level?: string;
  isMandatory?: boolean;
  categories?: Partial<Record<"features" | "improvements" | "fixes" | "security", LocalisedList>>;
}

export const CATEGORIES = ["features", "improvements", "fixes", "security"] as const;

function langKeys(lang: PageLang): string[] {
  const own = lang === "ZN" ? ["zn", "zh"] : [lang.toLowerCase()];
  return [...own, "en"];
}

/** A localised text in the page language, else English, else the first one given. */
export function pickText(value: Localised | string | undefined, lang: PageLang): string {
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  for (const key of langKeys(lang)) if (typeof value[key] === "string") return value[key]!;
  return Object.values(value).find((v): v is string => typeof v === "string") ?? "";
}

export function pickList(value: LocalisedList | undefined, lang: PageLang): string[] {
  if (!value) return [];
  if (Array.isArray(value)) return value.filter((v): v is string => typeof v === "string");
  for (const key of langKeys(lang)) if (Array.isArray(value[key])) return value[key]!;
  return [];
}

export const BUILT_IN: ChangelogEntry[] = [{
  version: "12.1.4",
  title: { en: "QUORVEL 12.1.4", tr: "QUORVEL 12.1.4", ru: "QUORVEL 12.1.4", zn: "QUORVEL 12.1.4" },
  summary: {
    en: "The change log could not be loaded. The full list is on our website.",
    tr: "Değişiklik günlüğü yüklenemedi. Tam liste web sitemizde.",
    ru: "Не удалось загрузить список изменений. Полный список на нашем сайте.",
    zn: "无法加载更新日志。完整列表请见我们的网站。",
  },
}];

function entries(value: unknown): ChangelogEntry[] | undefined {
  const list = Array.isArray(value) ? value : (value as { entries?: unknown } | null)?.entries;
  if (!Array.isArray(list)) return undefined;
  const good = list.filter((e): e is ChangelogEntry => !!e && typeof (e as ChangelogEntry).version === "string");
  return good.length > 0 ? good : undefined;
}

export async function loadChangelog(
  sources: string[],
  fetchFn: typeof fetch = globalThis.fetch.bind(globalThis),
  clock: Clock = systemClock,
): Promise<ChangelogEntry[]> {
  for (const url of sources) {
    const sent = await fetchWithLimit(fetchFn, url, { method: "GET" }, 4000, clock);
    if (!sent.ok || !sent.value.ok) continue;
    const body = await readJson(sent.value);
    const list = body.ok ? entries(body.value) : undefined;
    if (list) return list;
  }
  return BUILT_IN;
}

/** The tab to open: the target version, else the installed one when listed, else the newest. */
export function initialVersion(list: ChangelogEntry[], target: string | undefined, installed: string): string {
  if (target && list.some((e) => e.version === target)) return target;
  if (list.some((e) => e.version === installed)) return installed;
  return list[0]?.version ?? "";
}
