// The main interface's texts and its language. The page codes are TR, EN, RU and ZN (Chinese);
// the tables are the area's JSON files, keyed by text id, typed so a missing id fails tsc.
import en from "./en.json";
import tr from "./tr.json";
import ru from "./ru.json";
import zh from "./zh.json";
import type { Lang, TextTables } from "../index";
import { PAGE_LANGUAGES, isPageLanguage, type PageLanguage } from "../../bridge/events";

export type MainTextId = keyof typeof en;
export const MAIN_TEXTS: TextTables<MainTextId> = { en, tr, ru, zh };

const LANG_OF: Record<PageLanguage, Lang> = { TR: "tr", EN: "en", RU: "ru", ZN: "zh" };

export function tableLang(code: PageLanguage): Lang {
  return LANG_OF[code];
}

/** The page language from `quorvel_lang`: a missing or unknown value (also "ZH") is EN. */
export function pageLanguage(local: Pick<Storage, "getItem">): PageLanguage {
  const v = local.getItem("quorvel_lang");
  return isPageLanguage(v) ? v : "EN";
}

/** Ids read from their paper variant while paper mode is on. */
export const PAPER_VARIANTS = {
  waiting_binance_confirmation: "waiting_paper_confirmation",
  order_confirmed_binance: "order_confirmed_paper",
  order_updated_binance: "order_updated_paper",
  position_closed_binance: "position_closed_paper",
  err_binance_timeout: "err_paper_timeout",
  reverse_success_msg: "reverse_success_paper",
  panic_stage_waiting_binance: "panic_stage_waiting_paper",
  binance_grid_bots: "paper_grid_bots",
  leverage_confirm_msg: "leverage_confirm_msg_paper",
  err_leverage_limit_2027: "err_leverage_limit_2027_paper",
  err_insufficient_margin_binance: "err_insufficient_margin_paper",
} as const satisfies Partial<Record<MainTextId, MainTextId>>;

/**
 * The text of `id` in `code`: the paper variant in paper mode, then the EN text, then the id
 * itself; "{name}" slots are filled from `slots`.
 */
export function mainText(
  id: string,
  code: PageLanguage,
  opts: { paper?: boolean; slots?: Record<string, string | number> } = {},
): string {
  const key = (opts.paper && (PAPER_VARIANTS as Record<string, string>)[id]) || id;
  const table = MAIN_TEXTS[tableLang(code)] as Record<string, string>;
  const text = table[key] ?? (MAIN_TEXTS.en as Record<string, string>)[key] ?? key;
  const slots = opts.slots;
  if (!slots) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in slots ? String(slots[name]) : whole));
}

/** Known English phrases of the program's errors and the ids of their texts. */
export const PROGRAM_ERROR_PHRASES: ReadonlyArray<[string, MainTextId]> = [
  ["Failed to spawn installer", "err_spawn_installer"],
  ["Failed to create local file", "err_create_local_file"],
  ["Failed to download file", "err_download_file"],
];

/** A program error with its known phrases in the page language; the rest stays as it is. */
export function translateProgramError(error: string, code: PageLanguage): string {
  if (code === "EN") return error;
  let out = error;
  for (const [phrase, id] of PROGRAM_ERROR_PHRASES) out = out.split(phrase).join(mainText(id, code));
  return out;
}

/** The start-up steps' status texts are Turkish when `user_language` is TR or unset. */
export function startupTextsInTurkish(local: Pick<Storage, "getItem">): boolean {
  const v = local.getItem("user_language");
  return v === null || v === "" || v.toUpperCase() === "TR";
}

export interface LanguagePorts {
  local: Pick<Storage, "setItem">;
  setSettingsLanguage(code: PageLanguage): void;
  emit(code: PageLanguage): Promise<void> | void;
  syncWrite(path: string, value: unknown): void;
  sendToFrames(code: PageLanguage): void;
  apply(code: PageLanguage): void;
}

/**
 * One road for every language change (the user, the launcher's message, a remote command,
 * another page): storage, settings, the program's event, the device document, the frames.
 */
export function changeLanguage(code: string, ports: LanguagePorts): boolean {
  if (!isPageLanguage(code)) return false;
  ports.local.setItem("quorvel_lang", code);
  ports.local.setItem("user_language", code);
  ports.setSettingsLanguage(code);
  ports.apply(code);
  try {
    const r = ports.emit(code);
    if (r && typeof (r as Promise<void>).catch === "function") (r as Promise<void>).catch(() => {});
  } catch {
    // Without the program the page still changes.
  }
  ports.syncWrite("miniState/settings/language", code);
  ports.sendToFrames(code);
  return true;
}

/** A `quorvel_lang` change made by another page, when it names one of the four codes. */
export function languageFromStorageEvent(e: { key: string | null; newValue: string | null }): PageLanguage | undefined {
  return e.key === "quorvel_lang" && isPageLanguage(e.newValue) ? e.newValue : undefined;
}

export { PAGE_LANGUAGES };
