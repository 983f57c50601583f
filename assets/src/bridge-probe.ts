// A small status panel that shows the desktop bridge working end to end: one command
// answer, one event from the program and one refused command. The desktop tests read the
// three elements and wait for the title to change.

import { errorText, invoke, listen, type Unlisten } from "./bridge";

export const PROBE_COMMAND = "is_uninstall_preflight_mode";
export const PROBE_EVENT = "window:keep-alive-ping";
// A shell command that no page is granted: its refusal proves the access rules apply.
export const PROBE_FORBIDDEN = "plugin:store|load";
export const PROBE_DONE_TITLE = "bridge-ok";
export const PROBE_FAILED_TITLE = "bridge-failed";

export interface ProbeElements {
  answer: HTMLElement;
  event: HTMLElement;
  refusal: HTMLElement;
}

type Source = Parameters<typeof invoke>[2];

export function probeElements(doc: Document): ProbeElements | undefined {
  const answer = doc.getElementById("bridge-answer");
  const event = doc.getElementById("bridge-event");
  const refusal = doc.getElementById("bridge-refusal");
  return answer && event && refusal ? { answer, event, refusal } : undefined;
}

export function showValue(value: unknown): string {
  return value === undefined ? "undefined" : JSON.stringify(value);
}

/**
 * Listens first (so an event sent right after the title changes is not missed), then
 * calls the command and the forbidden command. Sets `doc.title` to the done title when the
 * answer and the refusal are shown, to the failed title when either went the wrong way.
 */
export async function runBridgeProbe(
  doc: Document,
  els: ProbeElements,
  source?: Source,
): Promise<Unlisten | undefined> {
  let unlisten: Unlisten | undefined;
  let ok = true;
  try {
    unlisten = await listen(PROBE_EVENT, (payload) => {
      els.event.textContent = showValue(payload);
    }, source);
  } catch (reason) {
    els.event.textContent = `error: ${errorText(reason)}`;
    ok = false;
  }

  try {
    const answer = await invoke(PROBE_COMMAND, {}, source);
    els.answer.textContent = showValue(answer);
  } catch (reason) {
    els.answer.textContent = `error: ${errorText(reason)}`;
    ok = false;
  }

  try {
    const answer = await invoke(PROBE_FORBIDDEN, {}, source);
    els.refusal.textContent = `not refused: ${showValue(answer)}`;
    ok = false;
  } catch (reason) {
    els.refusal.textContent = errorText(reason);
  }

  doc.title = ok ? PROBE_DONE_TITLE : PROBE_FAILED_TITLE;
  return unlisten;
}
