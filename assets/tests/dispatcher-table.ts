// The page's calls held against the program's own dispatcher table
// (src/bin/desktop/dispatch/command_table.cpp): the name is registered, each required key is
// sent, and no key is sent that the program does not read (beyond the `market_type` it ignores).
import { readFileSync } from "node:fs";
import { join } from "node:path";

const IGNORED_EXTRA = new Set(["market_type"]);

/** Each command of the dispatcher's table with the keys it reads. */
export function dispatcherTable(): Map<string, Array<{ key: string; optional: boolean }>> {
  const text = readFileSync(join(__dirname, "../../src/bin/desktop/dispatch/command_table.cpp"), "utf8");
  const args = new Map<string, Array<{ key: string; optional: boolean }>>();
  for (const m of text.matchAll(/constexpr ArgEntry (a_\w+)\[\] = \{(.*)\};/g)) {
    args.set(m[1], [...m[2].matchAll(/\{"(\w+)", ArgKind::\w+, (true|false)\}/g)].map((e) => ({ key: e[1], optional: e[2] === "true" })));
  }
  const commands = new Map<string, Array<{ key: string; optional: boolean }>>();
  for (const m of text.matchAll(/\{"(\w+)", (a_\w+|\{\}), k/g)) commands.set(m[1], m[2] === "{}" ? [] : args.get(m[2]) ?? []);
  return commands;
}

/** What of `calls` the program would not take, each problem once: none when every call is the program's. */
export function offTableCalls(calls: ReadonlyArray<{ name: string; args: Record<string, unknown> | undefined }>): string[] {
  const table = dispatcherTable();
  const problems: string[] = [];
  for (const call of calls) {
    const entries = table.get(call.name);
    if (!entries) {
      problems.push(`${call.name}: not in the table`);
      continue;
    }
    const keys = Object.keys(call.args ?? {});
    for (const e of entries) if (!e.optional && !keys.includes(e.key)) problems.push(`${call.name}: ${e.key} missing`);
    for (const k of keys) if (!entries.some((e) => e.key === k) && !IGNORED_EXTRA.has(k)) problems.push(`${call.name}: ${k} unknown`);
  }
  return [...new Set(problems)];
}

/** Each command's keys with the kind the dispatcher checks each against, as the table names it. */
function argumentKinds(): Map<string, Map<string, string>> {
  const text = readFileSync(join(__dirname, "../../src/bin/desktop/dispatch/command_table.cpp"), "utf8");
  const args = new Map<string, Map<string, string>>();
  for (const m of text.matchAll(/constexpr ArgEntry (a_\w+)\[\] = \{(.*)\};/g)) {
    args.set(m[1], new Map([...m[2].matchAll(/\{"(\w+)", ArgKind::(\w+), (?:true|false)\}/g)].map((e) => [e[1], e[2]])));
  }
  const commands = new Map<string, Map<string, string>>();
  for (const m of text.matchAll(/\{"(\w+)", (a_\w+|\{\}), k/g)) commands.set(m[1], m[2] === "{}" ? new Map() : args.get(m[2]) ?? new Map());
  return commands;
}

let kinds: Map<string, Map<string, string>> | undefined;

/** A value as the dispatcher's reader names it in a type error. */
function unexpected(v: unknown): string {
  if (v === null) return "null";
  if (typeof v === "boolean") return `boolean \`${v}\``;
  if (typeof v === "number") return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === "string") return `string ${JSON.stringify(v)}`;
  return Array.isArray(v) ? "sequence" : "map";
}

function unsignedRefusal(v: unknown, max: number, name: string): string | undefined {
  if (typeof v !== "number" || !Number.isInteger(v)) return `invalid type: ${unexpected(v)}, expected ${name}`;
  return v < 0 || v > max ? `invalid value: ${unexpected(v)}, expected ${name}` : undefined;
}

function kindRefusal(kind: string, v: unknown): string | undefined {
  const type = (expected: string) => `invalid type: ${unexpected(v)}, expected ${expected}`;
  switch (kind) {
    case "Text": return typeof v === "string" ? undefined : type("a string");
    case "Bool": return typeof v === "boolean" ? undefined : type("a boolean");
    case "U16": return unsignedRefusal(v, 0xffff, "u16");
    case "U32": return unsignedRefusal(v, 0xffffffff, "u32");
    case "U64": return unsignedRefusal(v, Number.MAX_VALUE, "u64");
    case "I64": return typeof v === "number" && Number.isInteger(v) ? undefined : type("i64");
    case "Number": return typeof v === "number" ? undefined : type("f64");
    case "TextList":
      if (!Array.isArray(v)) return type("a sequence");
      for (const item of v) if (typeof item !== "string") return `invalid type: ${unexpected(item)}, expected a string`;
      return undefined;
    case "Object":
      if (!v || typeof v !== "object" || Array.isArray(v)) return type("a map");
      for (const item of Object.values(v)) { const no = unsignedRefusal(item, Number.MAX_VALUE, "u64"); if (no) return no; }
      return undefined;
    case "OrderRefList":
      if (!Array.isArray(v)) return type("a sequence");
      for (const item of v) {
        if (!item || typeof item !== "object" || Array.isArray(item)) return `invalid type: ${unexpected(item)}, expected struct OrderRef`;
        const ref = item as Record<string, unknown>;
        if (!("symbol" in ref)) return "missing field `symbol`";
        if (typeof ref.symbol !== "string") return `invalid type: ${unexpected(ref.symbol)}, expected a string`;
        if (!("orderId" in ref)) return "missing field `orderId`";
        const no = unsignedRefusal(ref.orderId, Number.MAX_VALUE, "u64");
        if (no) return no;
        if (ref.marketType != null && typeof ref.marketType !== "string") return `invalid type: ${unexpected(ref.marketType)}, expected a string`;
      }
      return undefined;
    default: return undefined; // the records the program reads field by field
  }
}

/**
 * The dispatcher's refusal of a call's arguments, in its words, or undefined when it takes
 * them: each key the table names is checked against its kind as the JSON the page sends.
 */
export function programRefusal(name: string, args: Record<string, unknown> | undefined): string | undefined {
  kinds ??= argumentKinds();
  const entries = kinds.get(name);
  if (!entries) return undefined;
  const sent = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
  for (const [key, kind] of entries) {
    const v = sent[key];
    if (v === undefined || v === null) continue; // a missing key is offTableCalls' to report
    const no = kindRefusal(kind, v);
    if (no) return `invalid args \`${key}\` for command \`${name}\`: ${no}`;
  }
  return undefined;
}
