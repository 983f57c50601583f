// The launcher's texts in the four languages; a key missing from any table fails the type check.
import { makeTranslator, type TextTables } from "../../i18n";
import en from "../../i18n/launcher/en.json";
import ru from "../../i18n/launcher/ru.json";
import tr from "../../i18n/launcher/tr.json";
import zh from "../../i18n/launcher/zh.json";

export type LauncherText = keyof typeof en;

const tables: TextTables<LauncherText> = { en, tr, ru, zh };

export const t = makeTranslator(tables);
