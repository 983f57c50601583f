// @vitest-environment happy-dom
import { h } from "preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { boundedPort, installSafeUninstallHook, ServiceSwitchDialog } from "../../src/dialogs/launcher";
import en from "../../src/i18n/dialogs/en.json";
import ru from "../../src/i18n/dialogs/ru.json";
import tr from "../../src/i18n/dialogs/tr.json";
import zh from "../../src/i18n/dialogs/zh.json";
import { currentLang } from "../../src/i18n";
import { el, FakePeer, harness, json, mount, unmount } from "./support";

const slots = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();

afterEach(() => {
  unmount();
  currentLang.value = "en";
});

describe("the dialogs' texts", () => {
  it.each([["tr", tr], ["ru", ru], ["zh", zh]] as const)("%s fills the same slots as English and leaves none empty", (_lang, table) => {
    for (const [key, text] of Object.entries(en)) {
      const other = (table as Record<string, string>)[key];
      expect(other, key).toBeTruthy();
      expect(slots(other), key).toEqual(slots(text));
    }
  });

  it("a dialog speaks the page's language", () => {
    currentLang.value = "tr";
    const h0 = harness();
    mount(h(ServiceSwitchDialog, {
      ports: h0.ports, from: "LOCAL", to: "VDS", userCode: "USR123456", deviceId: null,
      onClose: () => undefined, onSelectPlatform: () => undefined, onStartup: () => undefined,
      onOpenRemoteSetup: () => undefined, onComingSoon: () => undefined, alert: () => undefined,
    }));
    expect(el("switch-confirm").textContent).toBe("⚠️ Durdur ve Servisi Değiştir");
    expect(el("switch-body").textContent).toContain("[LOCAL PC]");
  });
});

describe("the safe-uninstall hook", () => {
  it("opens the dialog in uninstall mode only when the program says so, and goes away", () => {
    const target: { openSafeUninstallModal?: (o?: { fromNsisPreflight?: boolean }) => void } = {};
    const opened: boolean[] = [];
    const remove = installSafeUninstallHook((o) => opened.push(o.fromNsisPreflight), target);
    target.openSafeUninstallModal?.({ fromNsisPreflight: true });
    target.openSafeUninstallModal?.();
    expect(opened).toEqual([true, false]);
    remove();
    expect(target.openSafeUninstallModal).toBeUndefined();
  });
});

describe("the bounded port", () => {
  it.each([
    ["the request's own limit", { timeoutMs: 800 }, 800],
    ["the default limit", undefined, 15000],
  ])("turns a peer that never answers into a rejection after %s", async (_l, request, ms) => {
    vi.useFakeTimers();
    try {
      const port = boundedPort(new FakePeer({ "/api/status": "hang" }).port);
      let failure: unknown = null;
      void port("/api/status", request).catch((e) => { failure = e; });
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(failure).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(String(failure)).toContain(`no answer within ${Math.round(ms / 1000)} s`);
    } finally {
      vi.useRealTimers();
    }
  });

  it("passes a prompt answer through", async () => {
    const port = boundedPort(new FakePeer({ "/api/status": json({ userCode: "USR1" }) }).port);
    await expect(port("/api/status")).resolves.toMatchObject({ ok: true, data: { userCode: "USR1" } });
  });
});
