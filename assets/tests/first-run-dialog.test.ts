// @vitest-environment happy-dom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FirstRunDialog } from "../src/screens/desk/FirstRunDialog";
import { MemoryStorage } from "./memory-storage";

let root: HTMLElement;
beforeEach(() => { root = document.createElement("div"); document.body.appendChild(root); });
afterEach(async () => { await act(() => { render(null, root); }); root.remove(); });

function buttons() {
  return [...root.querySelectorAll<HTMLButtonElement>(".q-dialog-actions button")];
}

describe("the first-run dialog", () => {
  it("runs the set-up, says when it is done, and is not shown again", async () => {
    const local = new MemoryStorage();
    const calls: string[] = [];
    let closed = 0;
    await act(() => {
      render(h(FirstRunDialog, { invoke: async (name: string) => { calls.push(name); return null; }, local, onClose: () => { closed++; } }), root);
    });
    await act(async () => { buttons().at(-1)!.click(); });
    expect(calls).toEqual(["run_first_run_setup"]);
    expect(root.textContent).toContain("The set-up is complete.");
    await act(() => { buttons()[0]!.click(); });
    expect(closed).toBe(1);
    expect(local.getItem("quorvel_first_run_modal_shown")).toBe("true");
  });

  it("a failed set-up says why and can run again", async () => {
    let fail = true;
    await act(() => {
      render(h(FirstRunDialog, {
        invoke: async () => { if (fail) throw new Error("Permission denied"); return null; },
        local: new MemoryStorage(), onClose: () => {},
      }), root);
    });
    await act(async () => { buttons().at(-1)!.click(); });
    expect(root.querySelector('[role="alert"]')!.textContent).toContain("The set-up failed: Permission denied.");
    fail = false;
    await act(async () => { buttons().at(-1)!.click(); });
    expect(root.textContent).toContain("The set-up is complete.");
  });
});
