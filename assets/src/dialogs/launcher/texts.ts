// The dialogs' texts in the four languages; the English table's keys are the text type, so a
// table missing a key fails the type check.
import { makeTranslator, type TextTables } from "../../i18n";
import en from "../../i18n/dialogs/en.json";
import ru from "../../i18n/dialogs/ru.json";
import tr from "../../i18n/dialogs/tr.json";
import zh from "../../i18n/dialogs/zh.json";

export type DialogText = keyof typeof en;

const tables: TextTables<DialogText> = { en, tr, ru, zh };

export const t = makeTranslator<DialogText>(tables);
