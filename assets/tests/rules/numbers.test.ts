import { describe, expect, it } from "vitest";
import type { Lang } from "../../src/i18n";
import { formatForField, formatNumber, parseNumber, parsePositive } from "../../src/rules/numbers";

describe("the desk's numbers read back what the desk prints", () => {
  const cases: Array<[Lang, string, number | "ambiguous" | "format" | "empty"]> = [
    ["en", "71,500", 71500],
    ["en", "71,500.25", 71500.25],
    ["en", "1,234,567.5", 1234567.5],
    ["en", "71500", 71500],
    ["en", "71.5", 71.5],
    ["en", ".5", 0.5],
    ["en", " 0.002 ", 0.002],
    ["en", "-12.5", -12.5],
    ["en", "71,5", "ambiguous"],
    ["en", "1,2345", "ambiguous"],
    ["en", "7,1500", "ambiguous"],
    ["en", "0,002", "ambiguous"],
    ["tr", "0.002", "ambiguous"],
    ["en", "71 500", "ambiguous"],
    ["en", "71.500,00", "format"],
    ["en", "1.2.3", "format"],
    ["en", "abc", "format"],
    ["en", "1e5", "format"],
    ["en", "12abc", "format"],
    ["en", "", "empty"],
    ["zh", "71,500.5", 71500.5],
    ["tr", "71.500", 71500],
    ["tr", "71.500,25", 71500.25],
    ["tr", "71,5", 71.5],
    ["tr", "71.5", "ambiguous"],
    ["tr", "71,500.00", "format"],
    ["ru", "71 500,25", 71500.25],
    ["ru", "71\u00a0500", 71500],
    ["ru", "71\u202f500,5", 71500.5],
    ["ru", "71,5", 71.5],
    ["ru", "71.5", "ambiguous"],
  ];
  it.each(cases)("%s %j → %j", (lang, text, want) => {
    const got = parseNumber(text, lang);
    if (typeof want === "number") expect(got).toEqual({ ok: true, value: want });
    else expect(got).toEqual({ ok: false, reason: want });
  });

  it.each(["en", "tr", "ru", "zh"] as Lang[])("%s: every printed figure parses to itself", (lang) => {
    for (const [value, decimals] of [[71500, 2], [0.002, 3], [1234567.891, 3], [65000.5, 1], [3, 0]] as const) {
      expect(parseNumber(formatNumber(value, lang, decimals), lang)).toEqual({ ok: true, value });
      expect(parseNumber(formatForField(value, lang), lang)).toEqual({ ok: true, value });
    }
  });

  it("refuses zero and negatives where a positive figure is asked", () => {
    expect(parsePositive("0", "en")).toEqual({ ok: false, reason: "not_positive" });
    expect(parsePositive("-1", "en")).toEqual({ ok: false, reason: "not_positive" });
    expect(parsePositive("0,002", "tr")).toEqual({ ok: true, value: 0.002 });
  });
});
