import { describe, expect, it } from "vitest";
import { narrationLanguage, narrationMediaUrl, narrationVersion, timingsUrl } from "../src/narration";

describe("narration", () => {
  it.each([
    ["TR", "tr"], ["RU", "ru"], ["ZH", "zh"], ["ZN", "zh"], ["EN", "en"], ["DE", "en"], [undefined, "en"], ["tr", "tr"],
  ])("interface language %s plays %s", (ui, lang) => {
    expect(narrationLanguage(ui)).toBe(lang);
  });

  it("segment 1 in English with a video hash ends in manifesto-en-01.mp4?v=01234567", () => {
    expect(narrationMediaUrl("en", 1, "mp4", { videoHash: "0123456789abcdef", updatedAt: 1700000000 }))
      .toMatch(/manifesto-en-01\.mp4\?v=01234567$/);
  });

  it.each([
    [{ videoHash: "fedcba9876543210" }, "fedcba98"],
    [{ updatedAt: 1765990000 }, "1765990000"],
    [{ videoHash: "", updatedAt: 0 }, "0"],
    [{}, "slides_v1"],
    [undefined, "slides_v1"],
  ])("version query of %o is %s", (segment, version) => {
    expect(narrationVersion(segment)).toBe(version);
  });

  it("names the twelfth Russian subtitle file and asks for a fresh timings document", () => {
    expect(narrationMediaUrl("ru", 12, "vtt")).toBe("audio/manifesto-ru-12.vtt?v=slides_v1");
    expect(timingsUrl(1765990000123)).toBe("audio/manifesto-timings.json?v=1765990000123");
  });
});
