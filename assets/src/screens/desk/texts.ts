// The desk's and the hub's own texts, one table per language.
import { makeTranslator, type TextTables } from "../../i18n";
import en from "../../i18n/desk/en.json";
import ru from "../../i18n/desk/ru.json";
import tr from "../../i18n/desk/tr.json";
import zh from "../../i18n/desk/zh.json";

export type DeskText = keyof typeof en;

const tables: TextTables<DeskText> = { en, tr, ru, zh };
const translate = makeTranslator(tables);

/** A text by id; a missing id fails the type check. */
export function t(key: DeskText, slots?: Record<string, string | number>): string {
  return translate(key, slots);
}
