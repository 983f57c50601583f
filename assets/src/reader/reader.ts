// The in-app browser's reader: select text on a news page to hear it read or to translate it
// into the interface language. It runs at the start of every page of the window `news_browser`
// and speaks to the program only by navigating to its two request addresses, which the program
// consumes; the program answers through the four hooks this script puts on `window`.
import { speechChunks, speechServiceLanguage, utf8Base64 } from "./chunks";
import { READER_STYLE } from "./style";
import { readerTexts, SPEECH_WARNING, type ReaderTexts } from "./texts";

export const SPEEDS = ["0.8", "1.0", "1.2", "1.5", "2.0"] as const;
const SPEED_KEY = "quorvel_reader_speed";
const TRANSLATE_PAGE = "https://translate.google.com/";

type TranslationData = unknown;

interface ReaderWindow extends Window {
  __quorvel_reader_injected?: boolean;
  __quorvel_target_lang?: string;
  __quorvel_receive_translation?: (data: TranslationData, error: unknown) => void;
  __quorvel_play_audio?: (dataUrl: string) => void;
  __quorvel_play_audio_error?: () => void;
  __quorvel_update_target_lang?: (code: string) => void;
}

export interface ReaderOptions {
  /** Where the request addresses go (the page's own location by default). */
  navigate?: (url: string) => void;
  /** Creates the audio element of one chunk. */
  createAudio?: (src: string) => HTMLAudioElement;
}

interface Card {
  root: HTMLDivElement;
  header: HTMLDivElement;
  title: HTMLSpanElement;
  body: HTMLDivElement;
  sourceText: string;
  placedAt: { left: number; top: number };
}

interface Chunk {
  text: string;
  lang: string;
}

export class Reader {
  lang: string;
  texts: ReaderTexts;
  toolbar: HTMLDivElement | null = null;
  card: Card | null = null;
  selectedText = "";
  speed = "1.0";
  queue: Chunk[] = [];
  audio: HTMLAudioElement | null = null;
  speaking = false;
  private drag: { dx: number; dy: number } | null = null;
  private readonly doc: Document;
  private readonly navigate: (url: string) => void;
  private readonly createAudio: (src: string) => HTMLAudioElement;

  constructor(private readonly win: ReaderWindow, options: ReaderOptions = {}) {
    this.doc = win.document;
    this.lang = win.__quorvel_target_lang || "EN";
    this.texts = readerTexts(this.lang);
    this.navigate = options.navigate ?? ((url) => { win.location.href = url; });
    this.createAudio = options.createAudio ?? ((src) => new Audio(src));
  }

  start(): void {
    console.log("Quorvel reader extension loaded. Target language: " + this.lang);
    this.addStyle();
    this.speed = this.storedSpeed();
    this.doc.addEventListener("mouseup", (e) => this.onMouseUp(e));
    this.doc.addEventListener("keydown", (e) => {
      if (e.key === "Escape") this.removeToolbar();
    });
    this.doc.addEventListener("mousemove", (e) => this.onDrag(e));
    this.win.__quorvel_receive_translation = (data, error) => this.receiveTranslation(data, error);
    this.win.__quorvel_play_audio = (url) => this.playAudio(url);
    this.win.__quorvel_play_audio_error = () => this.audioFailed();
    this.win.__quorvel_update_target_lang = (code) => this.updateLanguage(code);
  }

  // ---- page furniture ----

  private addStyle(): void {
    const parent = this.doc.head ?? this.doc.documentElement;
    if (!parent) {
      this.win.setTimeout(() => this.addStyle(), 50);
      return;
    }
    const style = this.doc.createElement("style");
    style.textContent = READER_STYLE;
    parent.appendChild(style);
  }

  private storedSpeed(): string {
    try {
      const stored = this.win.localStorage.getItem(SPEED_KEY);
      if (stored && (SPEEDS as readonly string[]).includes(stored)) return stored;
    } catch {
      // A page whose storage is closed keeps the default.
    }
    return "1.0";
  }

  private storeSpeed(speed: string): void {
    this.speed = speed;
    try {
      this.win.localStorage.setItem(SPEED_KEY, speed);
    } catch {
      // Not kept; this page still uses it.
    }
  }

  private element<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string) {
    const el = this.doc.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  private speedSelect(className: string, onChange: (speed: string) => void): HTMLSelectElement {
    const select = this.element("select", className);
    for (const speed of SPEEDS) {
      const option = this.element("option", undefined, `${speed}x`);
      option.value = speed;
      if (speed === this.speed) option.selected = true;
      select.appendChild(option);
    }
    select.value = this.speed;
    select.addEventListener("change", () => onChange(select.value));
    return select;
  }

  private inside(target: EventTarget | null): boolean {
    const node = target as Node | null;
    if (!node) return false;
    return Boolean(this.toolbar?.contains(node) || this.card?.root.contains(node));
  }

  // ---- selection and toolbar ----

  private onMouseUp(event: MouseEvent): void {
    const target = event.target;
    this.drag = null;  // a drag of the card ends wherever the button is released
    this.win.setTimeout(() => {
      const text = (this.win.getSelection()?.toString() ?? "").trim();
      if (this.inside(target)) return;
      this.removeToolbar();
      if (!text) {
        this.selectedText = "";
        return;
      }
      this.selectedText = text;
      try {
        const selection = this.win.getSelection();
        const rect = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).getBoundingClientRect() : null;
        if (rect) this.showToolbar(rect);
      } catch (error) {
        console.error("Error getting selection bounds:", error);
      }
    }, 50);
  }

  removeToolbar(): void {
    this.toolbar?.remove();
    this.toolbar = null;
  }

  showToolbar(rect: DOMRect): void {
    const bar = this.element("div", "quorvel-toolbar");
    const speak = this.element("button", "quorvel-btn", "🔊 " + this.texts.speak);
    speak.addEventListener("click", () => this.speak(this.selectedText, "en-US"));
    const translate = this.element("button", "quorvel-btn quorvel-btn-primary", "🌐 " + this.texts.translate);
    translate.addEventListener("click", () => this.translate(this.selectedText));
    const speed = this.speedSelect("quorvel-speed-select", (value) => {
      this.storeSpeed(value);
      this.win.speechSynthesis?.cancel();
    });
    bar.append(speak, translate, speed);
    this.doc.body.appendChild(bar);
    this.toolbar = bar;
    const scrollY = this.win.scrollY;
    const scrollX = this.win.scrollX;
    let top = rect.top + scrollY - 45;
    if (top < scrollY) top = rect.bottom + scrollY + 10;
    const width = bar.offsetWidth;
    let left = rect.left + rect.width / 2 - width / 2;
    left = Math.min(left, this.win.innerWidth - width - 10);
    left = Math.max(left, 10);
    bar.style.top = `${top}px`;
    bar.style.left = `${left + scrollX}px`;
  }

  // ---- translation ----

  translate(text: string): void {
    this.removeToolbar();
    if (!this.card) this.card = this.createCard();
    const card = this.card;
    card.sourceText = text;
    card.title.textContent = this.texts.translation;
    card.title.style.color = "";
    const waiting = this.element("span", "quorvel-card-waiting", this.texts.translating);
    card.body.replaceChildren(waiting);
    card.root.querySelector(".quorvel-card-footer")?.remove();
    const { left, top } = card.placedAt;
    if (card.root.style.left === `${left}px` && card.root.style.top === `${top}px`) {
      const centredLeft = (this.win.innerWidth - card.root.offsetWidth) / 2;
      const centredTop = (this.win.innerHeight - card.root.offsetHeight) / 2;
      this.placeCard(centredLeft, centredTop);
      card.placedAt = { left: centredLeft, top: centredTop };
    }
    this.navigate(
      "quorvel-translate://translate?lang=" +
        encodeURIComponent(this.texts.google_code) +
        "&text=" +
        encodeURIComponent(utf8Base64(text)),
    );
  }

  private createCard(): Card {
    const root = this.element("div", "quorvel-card");
    const header = this.element("div", "quorvel-card-header");
    const title = this.element("span", "quorvel-card-title");
    const close = this.element("button", "quorvel-card-close", "×");
    close.addEventListener("click", () => this.closeCard());
    header.append(title, close);
    const body = this.element("div", "quorvel-card-body");
    root.append(header, body);
    header.addEventListener("mousedown", (e) => {
      const target = e.target as HTMLElement | null;
      if (target?.closest(".quorvel-card-close, select")) return;
      const box = root.getBoundingClientRect();
      this.drag = { dx: e.clientX - box.left, dy: e.clientY - box.top };
      e.preventDefault();
    });
    this.doc.body.appendChild(root);
    const left = (this.win.innerWidth - 320) / 2;
    const top = (this.win.innerHeight - 200) / 2;
    const card: Card = { root, header, title, body, sourceText: "", placedAt: { left, top } };
    this.card = card;
    this.placeCard(left, top);
    return card;
  }

  private placeCard(left: number, top: number): void {
    if (!this.card) return;
    this.card.root.style.left = `${left}px`;
    this.card.root.style.top = `${top}px`;
  }

  private onDrag(event: MouseEvent): void {
    if (!this.drag || !this.card) return;
    const root = this.card.root;
    const maxLeft = this.win.innerWidth - root.offsetWidth - 10;
    const maxTop = this.win.innerHeight - root.offsetHeight - 10;
    const left = Math.max(10, Math.min(event.clientX - this.drag.dx, maxLeft));
    const top = Math.max(10, Math.min(event.clientY - this.drag.dy, maxTop));
    this.placeCard(left, top);
  }

  closeCard(): void {
    this.card?.root.remove();
    this.card = null;
    this.win.speechSynthesis?.cancel();
    this.stopSpeech();
  }

  receiveTranslation(data: TranslationData, error: unknown): void {
    const card = this.card;
    if (!card) return;
    if (error) {
      console.error("Translation error:", error);
      card.title.textContent = "⚠️ " + this.texts.error;
      card.title.style.color = "#ef4444";
      const open = this.element("button", "quorvel-btn quorvel-btn-primary", this.texts.yes_open);
      open.id = "quor-open-google";
      const source = card.sourceText;
      const code = this.texts.google_code;
      open.addEventListener("click", () => {
        this.win.open(
          `${TRANSLATE_PAGE}?sl=auto&tl=${encodeURIComponent(code)}&text=${encodeURIComponent(source)}`,
          "_blank",
        );
        this.closeCard();
      });
      card.body.replaceChildren(this.element("p", undefined, this.texts.error_desc), open);
      return;
    }
    const first = Array.isArray(data) ? data[0] : undefined;
    if (!Array.isArray(first)) {
      console.error("Invalid data format");
      return;
    }
    const translated = first
      .map((entry: unknown) => (Array.isArray(entry) && typeof entry[0] === "string" ? entry[0] : ""))
      .join("");
    card.title.textContent = "🌐 " + this.texts.translation;
    card.title.style.color = "";
    card.body.replaceChildren(this.element("div", "quorvel-card-text", translated));
    card.root.querySelector(".quorvel-card-footer")?.remove();
    const footer = this.element("div", "quorvel-card-footer");
    const label = this.element("label", undefined, this.texts.speed_label + ":");
    const speed = this.speedSelect("quorvel-card-speed-select", (value) => {
      this.storeSpeed(value);
      if (this.audio) {
        this.audio.defaultPlaybackRate = Number(value);
        this.audio.playbackRate = Number(value);
      }
    });
    const original = this.element("button", "quorvel-btn", this.texts.original);
    original.id = "quor-speak-orig";
    original.addEventListener("click", () => this.speak(card.sourceText, "en-US"));
    const speakTranslation = this.element("button", "quorvel-btn quorvel-btn-primary", this.texts.speak_trans);
    speakTranslation.id = "quor-speak-trans";
    speakTranslation.addEventListener("click", () => this.speak(translated, this.texts.speech_code));
    footer.append(label, speed, original, speakTranslation);
    card.root.appendChild(footer);
  }

  // ---- speech ----

  stopSpeech(): void {
    this.audio?.pause();
    this.queue = [];
    this.speaking = false;
  }

  speak(text: string, code: string): void {
    this.stopSpeech();
    const lang = speechServiceLanguage(code);
    this.card?.body.querySelector(".quorvel-card-warning")?.remove();
    this.queue = speechChunks(text).map((chunk) => ({ text: chunk, lang }));
    this.playNext();
  }

  playNext(): void {
    const next = this.queue.shift();
    if (!next) {
      this.speaking = false;
      return;
    }
    this.speaking = true;
    this.navigate(
      "quorvel-tts://speak?lang=" + encodeURIComponent(next.lang) + "&text=" + encodeURIComponent(utf8Base64(next.text)),
    );
  }

  playAudio(dataUrl: string): void {
    this.audio?.pause();
    const audio = this.createAudio(dataUrl);
    const rate = Number(this.speed);
    audio.defaultPlaybackRate = rate;
    audio.playbackRate = rate;
    this.audio = audio;
    // One step on per chunk, whichever of its ends comes first.
    let moved = false;
    const onward = () => {
      if (moved) return;
      moved = true;
      this.playNext();
    };
    audio.addEventListener("ended", onward);
    audio.addEventListener("error", (event) => {
      console.error("Audio playback error:", event);
      onward();
    });
    const started = audio.play();
    if (started && typeof started.catch === "function") {
      started.catch((error: unknown) => {
        console.error("Play failed:", error);
        onward();
      });
    }
  }

  audioFailed(): void {
    const card = this.card;
    if (card && !card.root.querySelector(".quorvel-card-warning")) {
      card.body.prepend(this.element("div", "quorvel-card-warning", SPEECH_WARNING));
    }
    this.stopSpeech();
  }

  // ---- language ----

  updateLanguage(code: string): void {
    this.win.__quorvel_target_lang = code;
    this.lang = code;
    this.texts = readerTexts(code);
    console.log("Quorvel reader target language updated to: " + code);
    if (this.card && this.card.sourceText) this.translate(this.card.sourceText);
  }
}

/** Runs the reader in the page once; a second run in the same page does nothing. */
export function startReader(win: Window, options: ReaderOptions = {}): Reader | null {
  const w = win as ReaderWindow;
  if (w.__quorvel_reader_injected) return null;
  w.__quorvel_reader_injected = true;
  const reader = new Reader(w, options);
  reader.start();
  return reader;
}
