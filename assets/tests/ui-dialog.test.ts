// @vitest-environment happy-dom
// The shared dialog: typing into a field of a dialog whose owner re-renders on every key (and
// hands a fresh onClose each time, as the desk's modify form does) keeps the field focused;
// Escape closes through the latest onClose, and not while the dialog is locked.
import { h, render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "../src/ui";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

function Form(props: { onClose: (value: string) => void; locked?: boolean }) {
  const [value, setValue] = useState("32500");
  return h(Dialog, {
    title: "Modify", locked: props.locked, onClose: () => props.onClose(value),
    children: h("input", { "data-testid": "price", value, onInput: (e: Event) => setValue((e.target as HTMLInputElement).value) }),
  });
}

async function typeKeys(input: HTMLInputElement, text: string) {
  for (const ch of text) {
    await act(() => {
      input.value += ch;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(document.activeElement).toBe(input);
  }
}

describe("Dialog", () => {
  it("takes the focus when it opens and leaves a field's focus alone while its owner re-renders", async () => {
    await act(() => { render(h(Form, { onClose: () => {} }), root); });
    expect(document.activeElement).toBe(root.querySelector('[role="dialog"]'));
    const input = root.querySelector<HTMLInputElement>('[data-testid="price"]')!;
    input.focus();
    await act(() => {
      input.value = "";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await typeKeys(input, "32600");
    expect(input.value).toBe("32600");
  });

  it.each([
    { locked: false, closedWith: ["3260"] },
    { locked: true, closedWith: [] },
  ])("Escape with locked=$locked closes through the latest onClose", async ({ locked, closedWith }) => {
    const onClose = vi.fn();
    await act(() => { render(h(Form, { onClose, locked }), root); });
    const input = root.querySelector<HTMLInputElement>('[data-testid="price"]')!;
    input.focus();
    await act(() => {
      input.value = "";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await typeKeys(input, "3260");
    await act(() => { window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); });
    expect(onClose.mock.calls.map((c) => c[0])).toEqual(closedWith);
  });
});
