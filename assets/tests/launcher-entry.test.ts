// @vitest-environment happy-dom
// The launcher page's own entry: it mounts the real dialogs and gives the program its
// safe-uninstall hook.
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./fake-host";

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
async function tick(ms = 0) {
  await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
}

const host = new FakeHost({
  is_uninstall_preflight_mode: { value: false },
  get_app_version: { value: "12.1.4" },
  get_launcher_launch_context: { value: { fromTray: false, localRunning: false, isFirstRun: false } },
  check_app_version_status: { value: { status: "up_to_date" } },
});
const fetched: string[] = [];

beforeAll(async () => {
  vi.useFakeTimers();
  // Nothing leaves the test: every address the page would fetch is refused and noted.
  vi.stubGlobal("fetch", async (input: RequestInfo | URL) => {
    fetched.push(String(input));
    throw new TypeError("offline");
  });
  window.quorvel = host;
  localStorage.setItem("quorvel_lang", "EN");
  localStorage.setItem("quorvel_api_url", "https://collector.example/api");
  sessionStorage.setItem("quorvel_splash_shown", "true");
  document.body.innerHTML = '<div id="launcher-root"></div>';
  await import("../src/launcher");
  await tick(100);
});

afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the launcher page's entry", () => {
  it("opens the real registration dialog from the sign-in screen", async () => {
    expect(q("screen-signin")).not.toBeNull();
    await act(async () => { q("signin-register")!.click(); });
    await tick(0);
    expect(q("dialog-register")).not.toBeNull();
    expect(q("dialog-placeholder")).toBeNull();
  });

  it("opens the manifesto from the header, on any screen", async () => {
    await act(async () => { q("header-manifesto")!.click(); });
    await tick(0);
    expect(q("dialog-legal")).not.toBeNull();
    expect(document.querySelectorAll('[data-testid="legal-slide"]').length).toBe(12);
    await act(async () => { q("legal-accept")!.click(); });
    await tick(0);
    expect(q("dialog-legal")).toBeNull();
  });

  it("a language picked on the sign-in screen raises storage events for both language keys", async () => {
    const heard: Array<[string | null, string | null]> = [];
    const listen = (e: StorageEvent) => heard.push([e.key, e.newValue]);
    window.addEventListener("storage", listen);
    const select = q("language") as HTMLSelectElement;
    await act(async () => {
      select.value = "RU";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await tick(0);
    window.removeEventListener("storage", listen);
    expect(heard).toEqual([["quorvel_lang", "RU"], ["quormob_lang", "RU"]]);
    expect(localStorage.getItem("quorvel_lang")).toBe("RU");
  });

  it("installs the safe-uninstall hook the program calls", async () => {
    const open = (window as unknown as { openSafeUninstallModal?: (o?: Record<string, unknown>) => void }).openSafeUninstallModal;
    expect(typeof open).toBe("function");
    await act(async () => { open!({ fromNsisPreflight: true }); });
    await tick(0);
    expect(q("dialog-uninstall")).not.toBeNull();
  });

  it("never sends the session to a stored cloud address outside the vendor's hosts", () => {
    // The update check at load went to the built-in address instead.
    expect(fetched.some((u) => u.startsWith("https://api.quorvel.com/api/"))).toBe(true);
    expect(fetched.filter((u) => u.startsWith("https://collector.example"))).toEqual([]);
  });
});
