import { describe, expect, it } from "vitest";
import { returnToLauncherAtMount, switchToLauncher, type LifecyclePorts } from "../src/bridge";

function ports(local: Record<string, string>, session: Record<string, string> = {}) {
  const l = new Map(Object.entries(local));
  const s = new Map(Object.entries(session));
  const did: string[] = [];
  const wrap = (m: Map<string, string>) => ({
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
  });
  const p: LifecyclePorts = {
    local: wrap(l), session: wrap(s),
    applyLauncherWindowMode: async () => void did.push("apply_launcher_window_mode"),
    replace: (u) => void did.push(`replace ${u}`),
  };
  return { p, l, s, did };
}

describe("back to the launcher", () => {
  it.each([
    [{ pwa_controller_active: "true" }, {}, true],
    [{ quorvel_active_controller: "PWA" }, {}, true],
    [{ quorvel_active_controller: "DESKTOP" }, {}, false],
    [{ pwa_controller_active: "true" }, { quorvel_view_mode: "MANAGEMENT_HUB" }, false],
  ])("at mount with %j and session %j: returns %s", async (local, session, back) => {
    const { p, l, s, did } = ports({ ...local, force_step1_login: "true" }, session);
    expect(await returnToLauncherAtMount(p)).toBe(back);
    if (back) {
      expect(did).toEqual(["apply_launcher_window_mode", "replace launcher.html?step=3"]);
      expect(s.get("quorvel_return_to_step3")).toBe("true");
      expect(s.get("quorvel_launcher_target_step")).toBe("3");
      expect(l.get("quorvel_service_running")).toBe("true");
      expect(l.has("force_step1_login")).toBe(false);
    } else {
      expect(did).toEqual([]);
    }
  });

  it("switchToLauncher clears the controller marks in both storages and goes to step 3", async () => {
    const marks = { pwa_controller_active: "true", quorvel_active_controller: "PWA", quorvel_truly_active_panel: "PWA", quorvel_view_mode: "MANAGEMENT_HUB" };
    const { p, l, s, did } = ports({ ...marks, force_step1_login: "true" }, marks);
    p.applyLauncherWindowMode = async () => Promise.reject("window gone");
    await switchToLauncher(p);
    for (const k of Object.keys(marks)) {
      expect(l.has(k)).toBe(false);
      expect(s.has(k)).toBe(false);
    }
    expect(s.get("launcher_switch_origin")).toBe("manual");
    expect(l.get("quorvel_return_to_step3")).toBe("true");
    expect(did).toEqual(["replace launcher.html?step=3&from=management_hub"]);
  });
});
