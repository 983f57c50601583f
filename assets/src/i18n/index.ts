// The interface's languages. Each area keeps one JSON table per language; the English table's
// keys are the area's text type, so a table missing a key fails the type check.
import { signal } from "@preact/signals";

export const LANGUAGES = ["tr", "en", "ru", "zh"] as const;
export type Lang = (typeof LANGUAGES)[number];


/** The language the screens show; the pages set it from their stored choice. */
export const currentLang = signal<Lang>("en");

export type TextTables<K extends string> = Record<Lang, Record<K, string>>;

/**
 * A translator over one area's tables: t(key, {name: value}) fills "{name}" slots. Reads the
 * current language signal, so a component using it re-renders when the language changes.
 */
export function makeTranslator<K extends string>(tables: TextTables<K>) {
  return (key: K, slots?: Record<string, string | number>): string => {
    const text = tables[currentLang.value][key] ?? tables.en[key] ?? key;
    if (!slots) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
      name in slots ? String(slots[name]) : whole,
    );
  };
}
