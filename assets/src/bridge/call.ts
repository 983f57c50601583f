// The typed road to the program: call("cancel_futures_order", {userCode, symbol, orderId}).
// A wrong name, a missing required key or a value of the wrong kind fails the type check; at
// run time the program itself refuses what the table does not allow, with its own text.
import { invoke, tryInvoke, type CallOutcome } from "./host";
import type { CommandArgs, CommandName } from "./commands";
import type { CommandAnswer } from "./answers";

type Source = Parameters<typeof invoke>[2];
type NoRequired<N extends CommandName> = {} extends CommandArgs<N> ? true : false;
type ArgsParam<N extends CommandName> = NoRequired<N> extends true
  ? [args?: CommandArgs<N>, source?: Source]
  : [args: CommandArgs<N>, source?: Source];

// Optional keys left undefined are dropped: the dispatcher reads a missing key and null the
// same way, but JSON has no undefined.
function cleanArgs(args: object | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!args) return out;
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

/** Calls a command of the table; rejects with a CommandError carrying the program's text. */
export function call<N extends CommandName>(name: N, ...rest: ArgsParam<N>): Promise<CommandAnswer<N>> {
  const [args, source] = rest;
  return invoke<CommandAnswer<N>>(name, cleanArgs(args), source);
}

/** call() for callers that fall back instead of failing: never rejects. */
export function tryCall<N extends CommandName>(
  name: N,
  ...rest: ArgsParam<N>
): Promise<CallOutcome<CommandAnswer<N>>> {
  const [args, source] = rest;
  return tryInvoke<CommandAnswer<N>>(name, cleanArgs(args), source);
}
