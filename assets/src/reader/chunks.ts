// How the reader cuts a text for the speech service, and the language code that service takes.

export const CHUNK_LIMIT = 180;

// A sentence: a run of characters other than the sentence ends, followed by one or more of
// them; a last run without them is a sentence too. The full-width ends of Chinese text count
// as well, or a Chinese paragraph would reach the service as one over-long piece.
const SENTENCE = /[^.!?。！？]+[.!?。！？]+|[^.!?。！？]+$/g;

/**
 * Chunks of at most `limit` characters: whole sentences while they fit, a longer sentence
 * cut at white space into words joined by single blanks; only a single word longer than the
 * limit makes a longer chunk, by itself. Every chunk is trimmed; none is empty.
 */
export function speechChunks(text: string, limit = CHUNK_LIMIT): string[] {
  const chunks: string[] = [];
  let current = "";
  const close = () => {
    const done = current.trim();
    if (done) chunks.push(done);
    current = "";
  };
  for (const sentence of text.match(SENTENCE) ?? []) {
    if ((current + sentence).length <= limit) {
      current += sentence;
      continue;
    }
    close();
    if (sentence.length <= limit) {
      current = sentence;
      continue;
    }
    for (const word of sentence.split(/\s+/).filter((w) => w.length > 0)) {
      if (!current) current = word;
      else if ((current + " " + word).length <= limit) current += " " + word;
      else {
        close();
        current = word;
      }
    }
  }
  close();
  return chunks;
}

/** The speech service's language: "zh-CN" and "zh-TW" kept, any other code its first part. */
export function speechServiceLanguage(code: string): string {
  const lowered = code.toLowerCase().replace("_", "-");
  if (lowered === "zh-cn") return "zh-CN";
  if (lowered === "zh-tw") return "zh-TW";
  return lowered.split("-")[0];
}

/** Standard Base64 (with padding) of the text's UTF-8 bytes. */
export function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}
