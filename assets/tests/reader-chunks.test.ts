import { describe, expect, it } from "vitest";
import { CHUNK_LIMIT, speechChunks, speechServiceLanguage, utf8Base64 } from "../src/reader/chunks";

// A sentence of `length` characters made of short words, ending with `end`.
function sentence(length: number, word: string, end = "."): string {
  let out = "";
  while (out.length + word.length + 1 < length) out += (out ? " " : "") + word;
  return out.padEnd(length - end.length, "x") + end;
}

const squash = (s: string) => s.replace(/\s+/g, "");

describe("speech chunks", () => {
  it("reads two sentences of 200 characters in short words in at least three chunks of at most 180", () => {
    const text = sentence(200, "news") + " " + sentence(199, "flow");
    expect(text.length).toBe(400);
    const chunks = speechChunks(text);
    expect(chunks.length).toBeGreaterThanOrEqual(3);
    for (const chunk of chunks) expect(chunk.length).toBeLessThanOrEqual(CHUNK_LIMIT);
    expect(squash(chunks.join(""))).toBe(squash(text));
  });

  it("sends a single word of 300 characters as one chunk", () => {
    const word = "a".repeat(300);
    expect(speechChunks(word)).toEqual([word]);
    expect(speechChunks(`Short one. ${word} tail`)).toEqual(["Short one.", word, "tail"]);
  });

  // One text per reader language: sentences stay whole while they fit, chunks end at
  // sentence ends, none is longer than the limit.
  it.each([
    ["EN", "Bitcoin rose today. Traders were surprised! Will it last?", ["Bitcoin rose today. Traders were surprised! Will it last?"]],
    [
      "TR",
      `${sentence(120, "piyasa", ".")} ${sentence(100, "bugün", "!")} Peki ya yarın?`,
      [sentence(120, "piyasa", "."), `${sentence(100, "bugün", "!")} Peki ya yarın?`],
    ],
    [
      "RU",
      `${sentence(150, "рынок", "?!")} ${sentence(150, "цена", "...")}`,
      [sentence(150, "рынок", "?!"), sentence(150, "цена", "...")],
    ],
    [
      "ZN",
      "比特币今天上涨了。".repeat(20) + "交易员很惊讶！".repeat(10),
      // 20 sentences of 9 characters fill the first chunk to the limit exactly.
      ["比特币今天上涨了。".repeat(20), "交易员很惊讶！".repeat(10)],
    ],
  ])("%s text is cut at sentence boundaries", (_lang, text, expected) => {
    const chunks = speechChunks(text as string);
    expect(chunks).toEqual(expected);
    for (const chunk of chunks) expect(chunk.length).toBeLessThanOrEqual(CHUNK_LIMIT);
  });

  it("gives nothing for blank text and trims every chunk", () => {
    expect(speechChunks("   \n\t ")).toEqual([]);
    expect(speechChunks("  Hello there.   General Kenobi.  ")).toEqual(["Hello there.   General Kenobi."]);
  });
});

describe("speech service language", () => {
  it.each([
    ["en-US", "en"],
    ["tr-TR", "tr"],
    ["ru_RU", "ru"],
    ["zh-CN", "zh-CN"],
    ["ZH_tw", "zh-TW"],
    ["zh-HK", "zh"],
    ["EN", "en"],
  ])("%s is asked for as %s", (code, expected) => {
    expect(speechServiceLanguage(code)).toBe(expected);
  });
});

describe("request text", () => {
  it.each(["Hello", "Çevir ve oku", "Перевести", "翻译 🌐", ""])("%s goes as the Base64 of its UTF-8", (text) => {
    expect(utf8Base64(text)).toBe(Buffer.from(text, "utf8").toString("base64"));
  });
});
