// The reader's texts, one column per target language. A missing text fails the type check.

export type ReaderLanguage = "EN" | "TR" | "RU" | "ZN";

export interface ReaderTexts {
  speak: string;
  translate: string;
  translation: string;
  original: string;
  speak_trans: string;
  translating: string;
  error: string;
  error_desc: string;
  yes_open: string;
  google_code: string;
  speech_code: string;
  speed_label: string;
}

export const READER_TEXTS: Record<ReaderLanguage, ReaderTexts> = {
  EN: {
    speak: "Speak",
    translate: "Translate",
    translation: "Translation",
    original: "Original",
    speak_trans: "Speak Trans.",
    translating: "Translating...",
    error: "Translation Error",
    error_desc: "Direct translation failed (CORS/Connection Issue). Would you like to open Google Translate?",
    yes_open: "Yes, Open",
    google_code: "en",
    speech_code: "en-US",
    speed_label: "Speed",
  },
  TR: {
    speak: "Oku",
    translate: "Çevir",
    translation: "Türkçe Çeviri",
    original: "Orijinal",
    speak_trans: "Türkçe Oku",
    translating: "Çevriliyor...",
    error: "Çeviri Hatası",
    error_desc:
      "Doğrudan çeviri yapılamadı (CORS/Bağlantı Sorunu). Google Translate sayfasını açmak ister misiniz?",
    yes_open: "Evet, Aç",
    google_code: "tr",
    speech_code: "tr-TR",
    speed_label: "Hız",
  },
  RU: {
    speak: "Читать",
    translate: "Перевести",
    translation: "Перевод",
    original: "Оригинал",
    speak_trans: "Читать перевод",
    translating: "Перевод...",
    error: "Ошибка перевода",
    error_desc: "Не удалось выполнить прямой перевод. Хотите открыть Google Переводчик?",
    yes_open: "Да, открыть",
    google_code: "ru",
    speech_code: "ru-RU",
    speed_label: "Скорость",
  },
  ZN: {
    speak: "朗读",
    translate: "翻译",
    translation: "中文翻译",
    original: "原文",
    speak_trans: "朗读译文",
    translating: "正在翻译...",
    error: "翻译错误",
    error_desc: "无法直接翻译。您想打开谷歌翻译吗？",
    yes_open: "是的，打开",
    google_code: "zh-CN",
    speech_code: "zh-CN",
    speed_label: "速度",
  },
};

// Turkish for every language: the speech service could not be reached.
export const SPEECH_WARNING =
  "Sesli okuma bağlantı hatası nedeniyle yapılamadı. Lütfen internet bağlantınızı kontrol edin.";

/** The texts of a code (upper-cased); English for a code that has none. */
export function readerTexts(code: string | undefined): ReaderTexts {
  const key = (code ?? "EN").toUpperCase();
  return key in READER_TEXTS ? READER_TEXTS[key as ReaderLanguage] : READER_TEXTS.EN;
}
