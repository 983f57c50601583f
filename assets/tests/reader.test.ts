import { Window as HappyWindow } from "happy-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Reader, startReader } from "../src/reader/reader";
import { SPEECH_WARNING } from "../src/reader/texts";

type ReaderWin = Window & typeof globalThis & Record<string, unknown>;

// Each case has a page of its own (a fresh window and document), whose timers are the test's.
let win: ReaderWin;
let window: ReaderWin;
let document: Document;

// A selection of `text` whose box is `rect` (happy-dom lays nothing out).
function select(text: string, rect: Partial<DOMRect> = {}) {
  const box = { top: 300, bottom: 320, left: 200, width: 100, height: 20, right: 300, x: 200, y: 300, ...rect };
  vi.spyOn(win, "getSelection").mockReturnValue({
    toString: () => text,
    rangeCount: text ? 1 : 0,
    getRangeAt: () => ({ getBoundingClientRect: () => box }),
  } as unknown as Selection);
}

function release(target: EventTarget = document.body) {
  target.dispatchEvent(new win.MouseEvent("mouseup", { bubbles: true }));
  vi.advanceTimersByTime(50);
}

function decodeRequest(url: string) {
  const parsed = new URL(url);
  return {
    scheme: parsed.protocol,
    host: parsed.host,
    lang: parsed.searchParams.get("lang"),
    text: Buffer.from(parsed.searchParams.get("text") ?? "", "base64").toString("utf8"),
  };
}

class FakeAudio {
  listeners = new Map<string, Array<(e: unknown) => void>>();
  playbackRate = 1;
  defaultPlaybackRate = 1;
  paused = false;
  constructor(public src: string) {}
  addEventListener(name: string, fn: (e: unknown) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  fire(name: string) {
    for (const fn of this.listeners.get(name) ?? []) fn({ type: name });
  }
  pause() {
    this.paused = true;
  }
  play() {
    return Promise.resolve();
  }
}

let navigations: string[];
let audios: FakeAudio[];
let reader: Reader;

function start(lang?: string, keepPage = false): Reader {
  if (!keepPage) newPage();
  if (lang) win.__quorvel_target_lang = lang;
  const started = startReader(win, {
    navigate: (url) => navigations.push(url),
    createAudio: (src) => {
      const audio = new FakeAudio(src);
      audios.push(audio);
      return audio as unknown as HTMLAudioElement;
    },
  });
  if (!started) throw new Error("the reader did not start");
  return started;
}

function newPage() {
  win = new HappyWindow({ url: "https://news.example/article" }) as unknown as ReaderWin;
  window = win;
  document = win.document;
  win.setTimeout = ((fn: () => void, ms?: number) => setTimeout(fn, ms)) as typeof win.setTimeout;
  document.body.innerHTML = "<article><p>Bitcoin rose today.</p></article>";
}

beforeEach(() => {
  vi.useFakeTimers();
  navigations = [];
  audios = [];
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  reader = start();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start", () => {
  it("runs once per page, adds its style sheet and names the target language", () => {
    expect(startReader(win)).toBeNull();
    expect(document.head.querySelectorAll("style")).toHaveLength(1);
    expect(document.head.querySelector("style")?.textContent).toContain("2147483647");
    expect(console.log).toHaveBeenCalledWith("Quorvel reader extension loaded. Target language: EN");
    for (const hook of ["receive_translation", "play_audio", "play_audio_error", "update_target_lang"])
      expect(typeof win[`__quorvel_${hook}`]).toBe("function");
  });

  it("takes the stored speed, and 1.0 for a value it does not offer", () => {
    newPage();
    window.localStorage.setItem("quorvel_reader_speed", "1.5");
    expect(start(undefined, true).speed).toBe("1.5");
    newPage();
    window.localStorage.setItem("quorvel_reader_speed", "9");
    expect(start(undefined, true).speed).toBe("1.0");
  });
});

describe("selection toolbar", () => {
  it("shows the toolbar in the target language for a selection and none for blanks", () => {
    reader = start("TR");
    select("  Bitcoin rose today.  ");
    release();
    const bar = document.querySelector(".quorvel-toolbar");
    expect(bar).not.toBeNull();
    expect([...bar!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["🔊 Oku", "🌐 Çevir"]);
    expect([...bar!.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["0.8x", "1.0x", "1.2x", "1.5x", "2.0x"]);
    expect(reader.selectedText).toBe("Bitcoin rose today.");

    select("   \n ");
    release();
    expect(document.querySelector(".quorvel-toolbar")).toBeNull();
    expect(reader.selectedText).toBe("");
  });

  it("goes 45 px above the selection, or 10 px below it near the top of the view", () => {
    select("text", { top: 300, bottom: 320 });
    release();
    expect((document.querySelector(".quorvel-toolbar") as HTMLElement).style.top).toBe("255px");
    select("text", { top: 20, bottom: 40 });
    release();
    expect((document.querySelector(".quorvel-toolbar") as HTMLElement).style.top).toBe("50px");
  });

  it("keeps toolbar and card as they are for a click inside them, and Escape removes the toolbar", () => {
    select("Bitcoin rose today.");
    release();
    const bar = document.querySelector(".quorvel-toolbar")!;
    select("");
    release(bar.querySelector("button")!);
    expect(document.querySelector(".quorvel-toolbar")).toBe(bar);
    document.dispatchEvent(new win.KeyboardEvent("keydown", { key: "Escape" }));
    expect(document.querySelector(".quorvel-toolbar")).toBeNull();
  });
});

describe("translation", () => {
  function translateSelection(text = "Bitcoin rose today.") {
    select(text);
    release();
    (document.querySelector(".quorvel-btn-primary") as HTMLButtonElement).click();
  }

  it("asks for the translation into the target language and shows the answer in a card", () => {
    reader = start("RU");
    translateSelection("Çok güzel 🌐");
    expect(document.querySelector(".quorvel-toolbar")).toBeNull();
    const request = decodeRequest(navigations[0]);
    expect(request).toEqual({ scheme: "quorvel-translate:", host: "translate", lang: "ru", text: "Çok güzel 🌐" });
    expect(document.querySelector(".quorvel-card-body")?.textContent).toBe("Перевод...");

    (win.__quorvel_receive_translation as (d: unknown, e: unknown) => void)(
      [[["Очень ", "Çok ", null], ["красиво", "güzel", null]], null, "tr"],
      null,
    );
    expect(document.querySelector(".quorvel-card-title")?.textContent).toBe("🌐 Перевод");
    expect(document.querySelector(".quorvel-card-body")?.textContent).toBe("Очень красиво");
    expect(document.querySelector("#quor-speak-orig")?.textContent).toBe("Оригинал");
    expect(document.querySelector("#quor-speak-trans")?.textContent).toBe("Читать перевод");
    expect(document.querySelector(".quorvel-card-footer label")?.textContent).toBe("Скорость:");

    (document.querySelector("#quor-speak-trans") as HTMLButtonElement).click();
    expect(decodeRequest(navigations[1])).toMatchObject({ scheme: "quorvel-tts:", lang: "ru", text: "Очень красиво" });
  });

  it("offers the translation page after an error, and ignores answers without a card", () => {
    (win.__quorvel_receive_translation as (d: unknown, e: unknown) => void)([[["x"]]], null);
    expect(document.querySelector(".quorvel-card")).toBeNull();
    translateSelection("Good news");
    (win.__quorvel_receive_translation as (d: unknown, e: unknown) => void)(null, "HTTP Error: 503 Service Unavailable");
    expect(document.querySelector(".quorvel-card-title")?.textContent).toBe("⚠️ Translation Error");
    const open = document.querySelector("#quor-open-google") as HTMLButtonElement;
    expect(open.textContent).toBe("Yes, Open");
    const opened = vi.spyOn(window, "open").mockReturnValue(null);
    open.click();
    expect(opened).toHaveBeenCalledWith("https://translate.google.com/?sl=auto&tl=en&text=Good%20news", "_blank");
    expect(document.querySelector(".quorvel-card")).toBeNull();
  });

  it("translates the card's text again when the language changes, and with no card only the texts change", () => {
    (win.__quorvel_update_target_lang as (c: string) => void)("TR");
    expect(navigations).toEqual([]);
    select("Bitcoin rose today.");
    release();
    expect(document.querySelector(".quorvel-btn-primary")?.textContent).toBe("🌐 Çevir");
    (document.querySelector(".quorvel-btn-primary") as HTMLButtonElement).click();
    expect(decodeRequest(navigations[0]).lang).toBe("tr");
    (win.__quorvel_update_target_lang as (c: string) => void)("zn");
    expect(decodeRequest(navigations[1])).toMatchObject({ lang: "zh-CN", text: "Bitcoin rose today." });
    expect(win.__quorvel_target_lang).toBe("zn");
  });
});

describe("speech", () => {
  it("reads a long text chunk by chunk, each after the audio of the one before has ended", () => {
    const text = "Short words only here. ".repeat(20).trim();
    reader.speak(text, "en-US");
    expect(navigations).toHaveLength(1);
    (win.__quorvel_play_audio as (u: string) => void)("data:audio/mp3;base64,AAAA");
    expect(audios[0].src).toBe("data:audio/mp3;base64,AAAA");
    audios[0].fire("ended");
    expect(navigations).toHaveLength(2);
    const sent = navigations.map((u) => decodeRequest(u).text);
    for (const chunk of sent) expect(chunk.length).toBeLessThanOrEqual(180);
  });

  it("shows the warning once however many chunks fail, and stops reading", () => {
    select("Bitcoin rose today.");
    release();
    (document.querySelector(".quorvel-btn-primary") as HTMLButtonElement).click();
    reader.speak("One. ".repeat(100), "en-US");
    const failed = win.__quorvel_play_audio_error as () => void;
    failed();
    failed();
    const warnings = document.querySelectorAll(".quorvel-card-warning");
    expect(warnings).toHaveLength(1);
    expect(warnings[0].textContent).toBe(SPEECH_WARNING);
    expect(reader.queue).toEqual([]);
    expect(reader.speaking).toBe(false);
  });

  it("plays at the chosen speed and moves on once when playback fails", () => {
    newPage();
    window.localStorage.setItem("quorvel_reader_speed", "1.2");
    reader = start(undefined, true);
    reader.speak("First sentence here. " + "b".repeat(200), "en-US");
    (win.__quorvel_play_audio as (u: string) => void)("data:audio/mp3;base64,AA==");
    expect(audios[0].playbackRate).toBe(1.2);
    audios[0].fire("error");
    audios[0].fire("ended");
    expect(navigations).toHaveLength(2);
  });
});
