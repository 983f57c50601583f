import { describe, expect, it } from "vitest";
import { PROBE_DONE_TITLE, PROBE_FAILED_TITLE, runBridgeProbe, type ProbeElements } from "../src/bridge-probe";
import { FakeHost } from "./fake-host";

function page() {
  const doc = { title: "QUORVEL" } as Document;
  const els = {
    answer: { textContent: "" }, event: { textContent: "" }, refusal: { textContent: "" },
  } as unknown as ProbeElements;
  return { doc, els };
}

const REFUSAL = "Command plugin:store|load not allowed by ACL";

describe("bridge probe", () => {
  it("shows the answer and the refusal, then the event, and marks the page done", async () => {
    const host = new FakeHost({
      is_uninstall_preflight_mode: { value: false },
      "plugin:store|load": { reject: REFUSAL },
    });
    const { doc, els } = page();
    await runBridgeProbe(doc, els, { quorvel: host });
    expect(els.answer.textContent).toBe("false");
    expect(els.refusal.textContent).toBe(REFUSAL);
    expect(doc.title).toBe(PROBE_DONE_TITLE);
    // Listening started before any command, so an event sent once the title changed arrives.
    expect(host.log).toEqual([
      "listen window:keep-alive-ping", "invoke is_uninstall_preflight_mode", "invoke plugin:store|load",
    ]);
    host.deliver("window:keep-alive-ping", { timestamp: 1765990000000, source: "window_manager" });
    expect(els.event.textContent).toBe('{"timestamp":1765990000000,"source":"window_manager"}');
  });

  it.each([
    ["the command fails", { is_uninstall_preflight_mode: { reject: "boom" }, "plugin:store|load": { reject: REFUSAL } },
     "error: boom", REFUSAL],
    ["the forbidden command runs", { is_uninstall_preflight_mode: { value: true }, "plugin:store|load": { value: {} } },
     "true", "not refused: {}"],
  ])("marks the page failed when %s", async (_label, answers, answerText, refusalText) => {
    const host = new FakeHost(answers as ConstructorParameters<typeof FakeHost>[0]);
    const { doc, els } = page();
    await runBridgeProbe(doc, els, { quorvel: host });
    expect(els.answer.textContent).toBe(answerText);
    expect(els.refusal.textContent).toBe(refusalText);
    expect(doc.title).toBe(PROBE_FAILED_TITLE);
  });

  it("says so in every element outside the desktop program", async () => {
    const { doc, els } = page();
    await runBridgeProbe(doc, els, {});
    expect(els.answer.textContent).toBe("error: desktop bridge not available");
    expect(els.event.textContent).toBe("error: desktop bridge not available");
    expect(doc.title).toBe(PROBE_FAILED_TITLE);
  });
});
