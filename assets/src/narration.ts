// The manifesto's narration, shared by the launcher page and the main interface: the names of
// its media with their version query, the timings document, the subtitles, and a player.
//
// The web view's media player opens no address of the program's own scheme, so the player
// fetches each clip's bytes like any other asset and hands the player a blob: address of them.

import { signal, type Signal } from "@preact/signals";

export type NarrationLanguage = "tr" | "en" | "ru" | "zh";
type NarrationKind = "mp3" | "mp4" | "vtt";

export interface NarrationVersionInfo {
  videoHash?: string;
  updatedAt?: number;
}

/** One segment of the timings document ("audio/manifesto-timings.json"). */
interface NarrationSegment extends NarrationVersionInfo {
  index: number;
  stage: number;
  duration: number;
  text: string;
  audioFile?: string;
  videoFile?: string;
  vttFile?: string;
  audioHash?: string;
  start?: number;
  end?: number;
  badge?: string;
  title?: string;
}

type NarrationTimings = Partial<Record<NarrationLanguage, NarrationSegment[]>>;

const NARRATION_SLIDES = 12;

/** The narration language for an interface language (Chinese is "ZH" or "ZN"). */
export function narrationLanguage(interfaceLanguage: string | undefined): NarrationLanguage {
  switch ((interfaceLanguage ?? "").toUpperCase()) {
    case "TR": return "tr";
    case "RU": return "ru";
    case "ZH":
    case "ZN": return "zh";
    default: return "en";
  }
}

/** "?v=" value: the first 8 characters of the video hash, else the change time, else "slides_v1". */
export function narrationVersion(segment: NarrationVersionInfo | undefined): string {
  if (segment?.videoHash) return segment.videoHash.slice(0, 8);
  if (segment?.updatedAt !== undefined && segment.updatedAt !== null) return String(segment.updatedAt);
  return "slides_v1";
}

/** "audio/manifesto-<lang>-<NN>.<kind>?v=<version>" for stage 1..12. */
export function narrationMediaUrl(language: NarrationLanguage, stage: number, kind: NarrationKind,
                                  segment?: NarrationVersionInfo): string {
  const nn = String(stage).padStart(2, "0");
  return `audio/manifesto-${language}-${nn}.${kind}?v=${encodeURIComponent(narrationVersion(segment))}`;
}

/** The timings document's address, with the current time so no cached copy is used. */
export function timingsUrl(nowMs: number): string {
  return `audio/manifesto-timings.json?v=${nowMs}`;
}

/** The segments of a timings document that have the fields the player reads; others are dropped. */
function readTimings(doc: unknown): NarrationTimings {
  const out: NarrationTimings = {};
  if (!doc || typeof doc !== "object") return out;
  for (const lang of ["tr", "en", "ru", "zh"] as const) {
    const list = (doc as Record<string, unknown>)[lang];
    if (!Array.isArray(list)) continue;
    out[lang] = list.filter((s): s is NarrationSegment =>
      !!s && typeof s === "object" && typeof (s as NarrationSegment).stage === "number" && typeof (s as NarrationSegment).text === "string");
  }
  return out;
}

interface Cue {
  start: number;
  end: number;
  text: string;
}

function vttSeconds(stamp: string): number {
  const parts = stamp.trim().split(":").map(Number);
  if (parts.some((p) => !Number.isFinite(p))) return Number.NaN;
  return parts.reduce((total, p) => total * 60 + p, 0);
}

/** The cues of a WebVTT text (identifiers, settings and notes ignored). */
export function parseVtt(text: string): Cue[] {
  const cues: Cue[] = [];
  const blocks = text.replace(/\r\n?/g, "\n").split(/\n{2,}/);
  for (const block of blocks) {
    const lines = block.split("\n").filter((l) => l.length > 0);
    const at = lines.findIndex((l) => l.includes("-->"));
    if (at === -1) continue;
    const [from, rest] = lines[at].split("-->");
    const start = vttSeconds(from);
    const end = vttSeconds(rest.trim().split(/\s+/)[0]);
    if (!Number.isFinite(start) || !Number.isFinite(end)) continue;
    cues.push({ start, end, text: lines.slice(at + 1).join("\n") });
  }
  return cues;
}

export function cueAt(cues: readonly Cue[], seconds: number): string {
  return cues.find((c) => seconds >= c.start && seconds <= c.end)?.text ?? "";
}

// ---- the player ---------------------------------------------------------------------------

interface FetchedBody {
  ok: boolean;
  status: number;
  arrayBuffer(): Promise<ArrayBuffer>;
  text(): Promise<string>;
}

/** The part of a media element the player drives. */
interface MediaLike {
  src: string;
  currentTime: number;
  duration: number;
  play(): Promise<void>;
  pause(): void;
  addEventListener(type: "timeupdate" | "ended" | "error" | "playing", fn: () => void): void;
}

interface NarrationPorts {
  language(): string;
  fetch(url: string): Promise<FetchedBody>;
  objectUrl(bytes: ArrayBuffer, type: string): string;
  revokeUrl(url: string): void;
  makeAudio(src: string): MediaLike;
  now(): number;
  /** Speaks a text in a language (the browser's speech synthesis), when the media do not play. */
  speak?(text: string, language: NarrationLanguage): void;
  stopSpeaking?(): void;
}

export type NarrationState = "idle" | "loading" | "playing" | "ended" | "spoken" | "error";

export interface NarrationView {
  slide: number;
  state: NarrationState;
  /** The audio's position in seconds. */
  time: number;
  title: string;
  badge: string;
  subtitle: string;
  /** The slide's video as a blob: address ("" while none). */
  videoUrl: string;
}

const IDLE: NarrationView = { slide: 0, state: "idle", time: 0, title: "", badge: "", subtitle: "", videoUrl: "" };

/** One slide at a time: its recording, its video and its subtitles; the next slide's video is fetched ahead. */
export class NarrationPlayer {
  readonly view: Signal<NarrationView> = signal(IDLE);
  private timings: Promise<NarrationTimings> | undefined;
  private audio: MediaLike | undefined;
  private urls: string[] = [];
  private ahead: { key: string; url: Promise<string | undefined> } | undefined;
  private generation = 0;

  constructor(private readonly ports: NarrationPorts) {}

  play(slide: number): void {
    void this.start(slide);
  }

  stop(): void {
    this.generation++;
    this.dropAhead();
    this.release();
    this.ports.stopSpeaking?.();
    this.view.value = IDLE;
  }

  private release(): void {
    this.audio?.pause();
    this.audio = undefined;
    for (const url of this.urls.splice(0)) this.ports.revokeUrl(url);
  }

  /** The video fetched ahead, when it is the one wanted; any other is let go. */
  private dropAhead(wanted?: string): Promise<string | undefined> | undefined {
    const ahead = this.ahead;
    this.ahead = undefined;
    if (!ahead) return undefined;
    if (ahead.key === wanted) return ahead.url;
    void ahead.url.then((u) => { if (u) this.ports.revokeUrl(u); });
    return undefined;
  }

  private loadTimings(): Promise<NarrationTimings> {
    this.timings ??= this.ports.fetch(timingsUrl(this.ports.now()))
      .then(async (r) => (r.ok ? readTimings(JSON.parse(await r.text())) : {}))
      .catch(() => ({}));
    return this.timings;
  }

  private async blobOf(url: string, type: string): Promise<string | undefined> {
    try {
      const r = await this.ports.fetch(url);
      if (!r.ok) return undefined;
      return this.ports.objectUrl(await r.arrayBuffer(), type);
    } catch {
      return undefined;
    }
  }

  private async start(slide: number): Promise<void> {
    this.generation++;
    const mine = this.generation;
    this.release();
    this.ports.stopSpeaking?.();
    const lang = narrationLanguage(this.ports.language());
    this.view.value = { ...IDLE, slide, state: "loading" };
    const timings = await this.loadTimings();
    if (mine !== this.generation) return;
    const segment = timings[lang]?.find((s) => s.stage === slide);
    const title = segment?.title ?? "";
    const badge = segment?.badge ?? "";

    const videoKey = `${lang}-${slide}`;
    const video = this.dropAhead(videoKey) ?? this.blobOf(narrationMediaUrl(lang, slide, "mp4", segment), "video/mp4");
    const [audioUrl, videoUrl, cues] = await Promise.all([
      this.blobOf(narrationMediaUrl(lang, slide, "mp3", segment), "audio/mpeg"),
      video,
      this.ports.fetch(narrationMediaUrl(lang, slide, "vtt", segment))
        .then(async (r) => (r.ok ? parseVtt(await r.text()) : []))
        .catch(() => [] as Cue[]),
    ]);
    const owned = [audioUrl, videoUrl].filter((u): u is string => !!u);
    if (mine !== this.generation) {
      for (const u of owned) this.ports.revokeUrl(u);
      return;
    }
    this.urls.push(...owned);
    // Without a subtitle file the segment's text stands for the whole slide.
    const lines = cues.length ? cues : segment ? [{ start: 0, end: segment.duration, text: segment.text }] : [];
    this.view.value = { slide, state: "loading", time: 0, title, badge, subtitle: cueAt(lines, 0), videoUrl: videoUrl ?? "" };
    if (slide < NARRATION_SLIDES) {
      const next = timings[lang]?.find((s) => s.stage === slide + 1);
      this.ahead = { key: `${lang}-${slide + 1}`, url: this.blobOf(narrationMediaUrl(lang, slide + 1, "mp4", next), "video/mp4") };
    }

    const spoken = () => {
      if (mine !== this.generation) return;
      const text = segment?.text ?? lines.map((c) => c.text).join(" ");
      if (this.ports.speak && text) {
        this.ports.speak(text, lang);
        this.view.value = { ...this.view.value, state: "spoken", subtitle: text };
      } else {
        this.view.value = { ...this.view.value, state: "error" };
      }
    };
    if (!audioUrl) return spoken();
    const audio = this.ports.makeAudio(audioUrl);
    this.audio = audio;
    const current = () => mine === this.generation && this.audio === audio;
    audio.addEventListener("playing", () => {
      if (current()) this.view.value = { ...this.view.value, state: "playing" };
    });
    audio.addEventListener("timeupdate", () => {
      if (current()) this.view.value = { ...this.view.value, time: audio.currentTime, subtitle: cueAt(lines, audio.currentTime) || this.view.value.subtitle };
    });
    audio.addEventListener("ended", () => {
      if (current()) this.view.value = { ...this.view.value, state: "ended", time: audio.currentTime };
    });
    audio.addEventListener("error", () => {
      if (current()) spoken();
    });
    // A refused autoplay leaves the slides readable and speaks the text instead.
    await audio.play().catch(() => spoken());
  }
}
