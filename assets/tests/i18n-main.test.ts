import { describe, expect, it } from "vitest";
import en from "../src/i18n/main/en.json";
import ru from "../src/i18n/main/ru.json";
import tr from "../src/i18n/main/tr.json";
import zh from "../src/i18n/main/zh.json";
import {
  PAPER_VARIANTS,
  changeLanguage,
  languageFromStorageEvent,
  mainText,
  pageLanguage,
  startupTextsInTurkish,
  translateProgramError,
} from "../src/i18n/main";

const store = (v: Record<string, string>) => ({ getItem: (k: string) => v[k] ?? null });

describe("main interface language", () => {
  it.each([
    [{ quorvel_lang: "TR" }, "TR"],
    [{ quorvel_lang: "ZN" }, "ZN"],
    [{ quorvel_lang: "ZH" }, "EN"],
    [{ quorvel_lang: "tr" }, "EN"],
    [{}, "EN"],
  ])("%j shows %s", (stored, want) => {
    expect(pageLanguage(store(stored))).toBe(want);
  });

  it("every table has every id, each text non-empty, with the same slots", () => {
    for (const table of [tr, ru, zh] as Array<Record<string, string>>) {
      expect(Object.keys(table).sort()).toEqual(Object.keys(en).sort());
      for (const [id, text] of Object.entries(en)) {
        expect(table[id].length, id).toBeGreaterThan(0);
        expect(table[id].match(/\{\w+\}/g)?.sort(), id).toEqual(text.match(/\{\w+\}/g)?.sort());
      }
    }
  });

  it("reads the eleven paper variants in paper mode only", () => {
    expect(Object.keys(PAPER_VARIANTS)).toHaveLength(11);
    for (const [id, paper] of Object.entries(PAPER_VARIANTS)) {
      expect(en).toHaveProperty(id);
      expect(en).toHaveProperty(paper);
      expect(mainText(id, "EN", { paper: true })).toBe((en as Record<string, string>)[paper]);
      expect(mainText(id, "EN")).toBe((en as Record<string, string>)[id]);
    }
    expect(mainText("leverage_confirm_msg", "TR", { paper: true, slots: { symbol: "BTCUSDT", leverage: 5 } })).toBe(
      "BTCUSDT kaldıracı sanal hesapta 5x olarak değiştirilsin mi?",
    );
  });

  it("falls back to the id for an unknown text", () => {
    expect(mainText("no_such_text", "RU")).toBe("no_such_text");
  });

  it("translates the program's known error phrases and keeps the rest", () => {
    expect(translateProgramError("Failed to download file: HTTP 404", "TR")).toBe("Dosya indirilemedi: HTTP 404");
    expect(translateProgramError("Failed to download file: HTTP 404", "EN")).toBe("Failed to download file: HTTP 404");
    expect(translateProgramError("disk full", "ZN")).toBe("disk full");
  });

  it.each([
    [{}, true],
    [{ user_language: "TR" }, true],
    [{ user_language: "EN" }, false],
  ])("start-up texts with %j in Turkish: %s", (stored, want) => {
    expect(startupTextsInTurkish(store(stored))).toBe(want);
  });

  it("a change travels to storage, settings, the program, the device document and the frames", () => {
    const did: unknown[][] = [];
    const local = new Map<string, string>();
    const ports = {
      local: { setItem: (k: string, v: string) => void local.set(k, v) },
      setSettingsLanguage: (c: string) => did.push(["settings", c]),
      emit: (c: string) => void did.push(["emit", c]),
      syncWrite: (p: string, v: unknown) => did.push(["sync", p, v]),
      sendToFrames: (c: string) => did.push(["frames", c]),
      apply: (c: string) => did.push(["apply", c]),
    };
    expect(changeLanguage("ZH", ports)).toBe(false);
    expect(changeLanguage("RU", ports)).toBe(true);
    expect(Object.fromEntries(local)).toEqual({ quorvel_lang: "RU", user_language: "RU" });
    expect(did).toEqual([["settings", "RU"], ["apply", "RU"], ["emit", "RU"], ["sync", "miniState/settings/language", "RU"], ["frames", "RU"]]);
    expect(languageFromStorageEvent({ key: "quorvel_lang", newValue: "TR" })).toBe("TR");
    expect(languageFromStorageEvent({ key: "quorvel_lang", newValue: "xx" })).toBeUndefined();
    expect(languageFromStorageEvent({ key: "other", newValue: "TR" })).toBeUndefined();
  });
});
