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
