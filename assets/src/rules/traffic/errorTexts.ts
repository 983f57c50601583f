// Reading bans and IP restrictions out of the exchange's and the program's error texts.

const IP_FRAGMENTS = [
  "invalid api-key, ip",
  "not whitelisted",
  "ip_not_whitelisted",
  "ip_restricted",
  "ip not allowed",
  "ip restriction",
];

/** Whether an error text is an exchange IP restriction of the API key. */
export function isIpRestrictionError(text: string): boolean {
  if (text.includes("-2015")) return true;
  const lower = text.toLowerCase();
  return IP_FRAGMENTS.some((f) => lower.includes(f));
}

/** The stream texts' narrower test: "ip" beside a refusal word, or the Turkish banner. */
export function isStreamIpRestriction(text: string, options: { withCodes?: boolean } = {}): boolean {
  if (text.includes("BINANCE IP KISITLAMASI")) return true;
  if (options.withCodes && text.includes("-2015")) return true;
  const lower = text.toLowerCase();
  if (!lower.includes("ip")) return false;
  const words = ["restricted", "not allowed", "not whitelisted"];
  if (options.withCodes) words.push("invalid api-key, ip");
  return words.some((w) => lower.includes(w));
}

const IPV4 = /\b(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\b/;

export function isIpv4(text: string): boolean {
  return new RegExp(`^${IPV4.source}$`).test(text.trim());
}

/** The request IP named in the text: after "request ip:", else after "ip:", else the first IPv4. */
export function extractRequestIp(text: string): string | null {
  for (const marker of [/request ip:\s*([^\s,;"'}\])]+)/i, /\bip:\s*([^\s,;"'}\])]+)/i]) {
    const found = marker.exec(text);
    if (found) return found[1].replace(/\.$/, "");
  }
  const plain = IPV4.exec(text);
  return plain ? plain[0] : null;
}

/** "banned until <number>": ten digits are seconds, any other length ms. */
export function bannedUntilMs(text: string): number | null {
  const found = /banned until\s+(\d+)/i.exec(text);
  if (!found) return null;
  const n = Number(found[1]);
  return found[1].length === 10 ? n * 1000 : n;
}

/** "Remaining time: <n> seconds" as a ban end n seconds from now. */
export function remainingTimeMs(text: string, now: number): number | null {
  const found = /Remaining time:\s*(\d+)\s*seconds/i.exec(text);
  return found ? now + Number(found[1]) * 1000 : null;
}

export function isBanText(text: string): boolean {
  return /banned|-1003|418/i.test(text);
}

/** "<m>m <s>s" of the time left, in whole seconds rounded up. */
export function minutesSeconds(ms: number): { m: number; s: number } {
  const secs = Math.max(0, Math.ceil(ms / 1000));
  return { m: Math.floor(secs / 60), s: secs % 60 };
}
