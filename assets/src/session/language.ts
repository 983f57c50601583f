// The page language: `quorvel_lang` holds TR, EN, RU or ZN (Chinese). The program maps "ZH"
// to ZN before it stores it; a stored "ZH", a missing or an unknown code means English.
import type { Lang } from "../i18n";
import { languageFromStorageEvent } from "../i18n/main";

const BY_CODE: Record<string, Lang> = { TR: "tr", EN: "en", RU: "ru", ZN: "zh" };

export function pageLanguage(code: string | null | undefined): Lang {
  return BY_CODE[(code ?? "").trim().toUpperCase()] ?? "en";
}

/** Follows `quorvel_lang` as other pages change it (the storage event), to one of the four codes only. */
export function followLanguage(win: Window, apply: (lang: Lang) => void): () => void {
  const onStorage = (e: StorageEvent) => {
    const code = languageFromStorageEvent(e);
    if (code) apply(pageLanguage(code));
  };
  win.addEventListener("storage", onStorage);
  return () => win.removeEventListener("storage", onStorage);
}
