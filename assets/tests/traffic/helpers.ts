// Doubles shared by the traffic and stream tests: the program as a FakeHost behind the Bridge
// port, an event log that keeps its lines, and a store in memory.
import type { Unlisten } from "../../src/bridge";
import type { Bridge, EventLog } from "../../src/rules/traffic";
import { FakeHost, type Answer } from "../fake-host";

export function fakeProgram(answers: Record<string, Answer> = {}): { host: FakeHost; bridge: Bridge } {
  const host = new FakeHost(answers);
  const bridge: Bridge = {
    invoke: (name, args) => host.invoke(name, args),
    listen: async (event, handler) => (await host.listen(event, handler)) as Unlisten,
  };
  return { host, bridge };
}

export function eventLog(): EventLog & { lines: string[] } {
  const lines: string[] = [];
  const log = ((message: string) => void lines.push(message)) as EventLog & { lines: string[] };
  log.lines = lines;
  return log;
}

export function callsOf(host: FakeHost, name: string): Array<Record<string, unknown> | undefined> {
  return host.calls.filter((c) => c.name === name).map((c) => c.args);
}
