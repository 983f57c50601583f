// One number format per page language: the desk prints with it and its fields read it back,
// so what a trader copies from a table means in a field what it meant in the table. A text
// that could mean two numbers ("71,5" where "," groups thousands) is refused, never guessed.
import type { Lang } from "../i18n";

export interface NumberFormat {
  /** The locale whose digits grouping and decimal mark the desk prints. */
  locale: string;
  /** The decimal mark. */
  decimal: string;
  /** The marks that group thousands (the first is the one printed). */
  groups: readonly string[];
}

const FORMATS: Record<Lang, NumberFormat> = {
  en: { locale: "en-US", decimal: ".", groups: [","] },
  zh: { locale: "en-US", decimal: ".", groups: [","] },
  tr: { locale: "tr-TR", decimal: ",", groups: ["."] },
  // Russian groups with a (narrow) no-break space; a plain space typed by hand is the same mark.
  ru: { locale: "ru-RU", decimal: ",", groups: ["\u202f", "\u00a0", " "] },
};

export function numberFormat(lang: Lang): NumberFormat {
  return FORMATS[lang] ?? FORMATS.en;
}

export type ParsedNumber =
  | { ok: true; value: number }
  | { ok: false; reason: "empty" | "format" | "ambiguous" };

const GROUPED = /^\d{1,3}(?:G\d{3})+$/;

/**
 * Reads a number typed or pasted in the page language's format: an optional minus, digits
 * optionally grouped by thousands, and one decimal mark. A group mark that does not stand
 * between full groups of three ("71,5" in English) is "ambiguous"; any other mark, a second
 * decimal mark or stray text is "format".
 */
export function parseNumber(text: string, lang: Lang): ParsedNumber {
  const f = numberFormat(lang);
  let s = text.trim();
  if (s === "") return { ok: false, reason: "empty" };
  let sign = 1;
  if (s.startsWith("-") || s.startsWith("\u2212")) {
    sign = -1;
    s = s.slice(1);
  }
  const parts = s.split(f.decimal);
  if (parts.length > 2) return { ok: false, reason: "format" };
  const [whole, fraction = ""] = parts as [string, string?];
  if (parts.length === 2 && !/^\d+$/.test(fraction)) return { ok: false, reason: "format" };
  let digits = whole;
  const group = f.groups.find((g) => whole.includes(g));
  if (group !== undefined) {
    const canonical = f.groups.reduce((acc, g) => acc.split(g).join("G"), whole);
    // A leading zero never starts a grouped number: "0,002" in English is a decimal of another language.
    if (!GROUPED.test(canonical) || canonical.startsWith("0")) {
      // "71,5" or "1,2345" in English: a decimal mark of another language, or a typo.
      return /^[\dG]+$/.test(canonical) ? { ok: false, reason: "ambiguous" } : { ok: false, reason: "format" };
    }
    digits = canonical.split("G").join("");
  } else if (whole === "" && fraction !== "") {
    digits = "0";
  }
  if (!/^\d+$/.test(digits)) {
    // A mark of another language where this one has none ("71.5" in Turkish, "71 500" in English).
    return /^[\d.,\s\u00a0\u202f']+$/.test(whole) ? { ok: false, reason: "ambiguous" } : { ok: false, reason: "format" };
  }
  const value = sign * Number(fraction === "" ? digits : `${digits}.${fraction}`);
  return Number.isFinite(value) ? { ok: true, value } : { ok: false, reason: "format" };
}

/** A positive number in the page's format, or why not. */
export function parsePositive(text: string, lang: Lang): ParsedNumber | { ok: false; reason: "not_positive" } {
  const r = parseNumber(text, lang);
  if (r.ok && !(r.value > 0)) return { ok: false, reason: "not_positive" };
  return r;
}

const formatters = new Map<string, Intl.NumberFormat>();

/** Prints a number in the page's format with a fixed count of decimals (grouped unless told not to). */
export function formatNumber(value: number, lang: Lang, decimals: number, grouping = true): string {
  if (!Number.isFinite(value)) return "—";
  const f = numberFormat(lang);
  const key = `${f.locale}|${decimals}|${grouping}`;
  let nf = formatters.get(key);
  if (!nf) {
    nf = new Intl.NumberFormat(f.locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals, useGrouping: grouping });
    formatters.set(key, nf);
  }
  return nf.format(value);
}

/** Prints a number with only the decimals it needs (up to `max`), as a field's starting text. */
export function formatForField(value: number, lang: Lang, max = 8): string {
  if (!Number.isFinite(value)) return "";
  const text = value.toFixed(max).replace(/\.?0+$/, "");
  const decimals = text.includes(".") ? text.length - text.indexOf(".") - 1 : 0;
  return formatNumber(value, lang, decimals);
}
