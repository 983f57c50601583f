// Names of the narration media and their version query, shared by the launcher page and the
// main interface.

export type NarrationLanguage = "tr" | "en" | "ru" | "zh";
export type NarrationKind = "mp3" | "mp4" | "vtt";

export interface NarrationVersionInfo {
  videoHash?: string;
  updatedAt?: number;
}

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
