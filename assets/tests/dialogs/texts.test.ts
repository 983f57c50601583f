// @vitest-environment happy-dom
import { h } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { installSafeUninstallHook, ServiceSwitchDialog } from "../../src/dialogs/launcher";
import en from "../../src/i18n/dialogs/en.json";
import ru from "../../src/i18n/dialogs/ru.json";
import tr from "../../src/i18n/dialogs/tr.json";
import zh from "../../src/i18n/dialogs/zh.json";
import { currentLang } from "../../src/i18n";
import { el, harness, mount, unmount } from "./support";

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
