import { describe, expect, it } from "vitest";
import { cueAt, NarrationPlayer, narrationLanguage, narrationMediaUrl, narrationVersion, parseVtt, timingsUrl } from "../src/narration";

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

describe("the narration player", () => {
  const TIMINGS = {
    en: [1, 2, 3].map((stage) => ({
      index: stage - 1, stage, duration: 2, text: `Placeholder narration ${stage}.`, videoHash: `abcdef0${stage}99999999`,
      updatedAt: 1765929600, badge: `${stage}/12`, title: `Title ${stage}`,
    })),
  };
  const VTT = "WEBVTT\r\n\r\n1\r\n00:00:00.000 --> 00:00:01.000\r\nFirst line\r\n\r\n2\r\n00:00:01.000 --> 00:00:01.990\r\nSecond line\r\n";

  class FakeAudio {
    currentTime = 0;
    duration = 2;
    paused = true;
    private handlers = new Map<string, Array<() => void>>();
    constructor(public src: string, private readonly refuse: boolean) {}
    addEventListener(type: string, fn: () => void) { this.handlers.set(type, [...(this.handlers.get(type) ?? []), fn]); }
    fire(type: string) { for (const fn of this.handlers.get(type) ?? []) fn(); }
    async play() {
      if (this.refuse) throw new Error("NotAllowedError");
      this.paused = false;
      this.fire("playing");
    }
    pause() { this.paused = true; }
  }

  function rig(files: Record<string, string | undefined>, refusePlay = false) {
    const fetched: string[] = [];
    const revoked: string[] = [];
    const audios: FakeAudio[] = [];
    const spoken: Array<[string, string]> = [];
    let n = 0;
    const player = new NarrationPlayer({
      language: () => "EN",
      now: () => 1765990000123,
      fetch: async (url) => {
        fetched.push(url);
        const body = files[url.split("?")[0]];
        return { ok: body !== undefined, status: body === undefined ? 404 : 200, text: async () => body ?? "", arrayBuffer: async () => new TextEncoder().encode(body ?? "").buffer as ArrayBuffer };
      },
      objectUrl: (_bytes, type) => `blob:${type}#${++n}`,
      revokeUrl: (url) => revoked.push(url),
      makeAudio: (src) => {
        const a = new FakeAudio(src, refusePlay);
        audios.push(a);
        return a;
      },
      speak: (text, lang) => spoken.push([text, lang]),
      stopSpeaking: () => {},
    });
    return { player, fetched, revoked, audios, spoken };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const media = (slides: number[]) => Object.fromEntries(slides.flatMap((s) => {
    const nn = String(s).padStart(2, "0");
    return [[`audio/manifesto-en-${nn}.mp3`, "mp3"], [`audio/manifesto-en-${nn}.mp4`, "mp4"], [`audio/manifesto-en-${nn}.vtt`, VTT]];
  }));

  it("plays a slide from blob addresses with the timings' version, follows its subtitles and reports the end", async () => {
    const { player, fetched, audios } = rig({ "audio/manifesto-timings.json": JSON.stringify(TIMINGS), ...media([1, 2, 3]) });
    player.play(1);
    await settle();
    expect(fetched[0]).toBe("audio/manifesto-timings.json?v=1765990000123");
    expect(fetched).toContain("audio/manifesto-en-01.mp3?v=abcdef01");
    expect(fetched).toContain("audio/manifesto-en-01.mp4?v=abcdef01");
    expect(fetched).toContain("audio/manifesto-en-01.vtt?v=abcdef01");
    // The next slide's video is fetched ahead.
    expect(fetched).toContain("audio/manifesto-en-02.mp4?v=abcdef02");
    expect(audios[0]!.src).toMatch(/^blob:audio\/mpeg#/);
    expect(player.view.value).toMatchObject({ slide: 1, state: "playing", title: "Title 1", badge: "1/12", subtitle: "First line" });
    expect(player.view.value.videoUrl).toMatch(/^blob:video\/mp4#/);

    audios[0]!.currentTime = 1.5;
    audios[0]!.fire("timeupdate");
    expect(player.view.value).toMatchObject({ time: 1.5, subtitle: "Second line" });
    audios[0]!.fire("ended");
    expect(player.view.value.state).toBe("ended");

    // The next slide uses the video fetched ahead: it is not fetched again.
    player.play(2);
    await settle();
    expect(fetched.filter((u) => u.startsWith("audio/manifesto-en-02.mp4")).length).toBe(1);
    expect(player.view.value).toMatchObject({ slide: 2, state: "playing" });
  });

  it("speaks the slide's text when its recording is missing or its playing is refused", async () => {
    const missing = rig({ "audio/manifesto-timings.json": JSON.stringify(TIMINGS) });
    missing.player.play(3);
    await settle();
    expect(missing.spoken).toEqual([["Placeholder narration 3.", "en"]]);
    expect(missing.player.view.value).toMatchObject({ state: "spoken", subtitle: "Placeholder narration 3." });

    const refused = rig({ "audio/manifesto-timings.json": JSON.stringify(TIMINGS), ...media([1, 2]) }, true);
    refused.player.play(1);
    await settle();
    expect(refused.spoken.length).toBe(1);
    expect(refused.player.view.value.state).toBe("spoken");
  });

  it("without a timings document uses the unversioned names, and stopping lets every blob go", async () => {
    const { player, fetched, revoked } = rig(media([1, 2]));
    player.play(1);
    await settle();
    expect(fetched).toContain("audio/manifesto-en-01.mp3?v=slides_v1");
    player.stop();
    await settle();
    expect(player.view.value.state).toBe("idle");
    // The slide's audio and video, and the next slide's video fetched ahead.
    expect(revoked.length).toBe(3);
  });

  it("reads WebVTT cues", () => {
    expect(parseVtt(VTT)).toEqual([{ start: 0, end: 1, text: "First line" }, { start: 1, end: 1.99, text: "Second line" }]);
    expect(cueAt(parseVtt(VTT), 1.5)).toBe("Second line");
    expect(cueAt(parseVtt(VTT), 5)).toBe("");
  });
});
