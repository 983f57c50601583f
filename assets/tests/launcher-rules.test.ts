import { describe, expect, it } from "vitest";
import { KEY } from "../src/screens/launcher/keys";
import { acceptMessage, applyStoredTheme, framedParent, toggleTheme } from "../src/screens/launcher/page";
import {
  applyPaperMode, belongsToUser, BotStateTracker, compactSecret, compareVersions, ControllerTracker,
  firstRunDue, firstScreen, futuresSymbols, hasApiKey, indicatorStates, isRunning, MissCounter, newDeviceId,
  pairingText, passwordAutoSubmits, remoteLive, requiredIndicators, signinErrorText, allRequiredVerified,
  answerHasApiKey, emailNotVerified, isAllowed, DEVICE_ID_ALPHABET,
} from "../src/screens/launcher/rules";
import { MemoryStorage } from "./launcher-world";

describe("ownership of a core's record", () => {
  const page = { userCode: "USR100200", userName: "demo", deviceId: "ABC234" };
  it.each([
    ["same code, other case and spaces", { userCode: " usr100200 " }, "plain", true],
    ["the code is the page's name", { userCode: "DEMO" }, "plain", true],
    ["the name is the page's code", { userName: "usr100200" }, "plain", true],
    ["same device only", { userCode: "USR999999", deviceId: "abc234" }, "plain", true],
    ["another user", { userCode: "USR999999", userName: "eve", deviceId: "ZZZ234" }, "plain", false],
    ["empty values never match", { userCode: "", userName: "", deviceId: "" }, "plain", false],
    ["no user code while waiting after a start", { userCode: "" }, "loose", true],
    ["another user while waiting after a start", { userCode: "USR999999" }, "loose", false],
    ["activation wants the code itself", { userName: "demo" }, "activation", false],
    ["activation with the code", { userCode: "usr100200" }, "activation", true],
  ] as const)("%s", (_label, record, variant, expected) => {
    expect(belongsToUser(record, page, variant)).toBe(expected);
  });

  it("the monitor takes any record while the page knows no user, the plain rule does not", () => {
    expect(belongsToUser({ userCode: "USR999999" }, {}, "monitor")).toBe(true);
    expect(belongsToUser({ userCode: "USR999999" }, {}, "plain")).toBe(false);
    expect(belongsToUser({ userCode: "USR999999" }, { userCode: "USR1" }, "monitor")).toBe(false);
  });

  it.each([
    [{ status: "online" }, true], [{ status: "RUNNING" }, true], [{ active: true }, true],
    [{ uptimeSeconds: 0 }, true], [{ status: "ok" }, false], [{ status: "stopped", uptimeSeconds: -1 }, false],
  ])("a record %j runs: %s", (record, expected) => {
    expect(isRunning(record)).toBe(expected);
  });
});

describe("remote liveness", () => {
  const now = 1_800_000_000_000;
  it.each([
    ["fresh", { active: true, agoSeconds: 10 }, 60_000, true],
    ["61 s old at sign-in", { active: true, agoSeconds: 61 }, 60_000, false],
    ["61 s old in the core monitor", { active: true, agoSeconds: 61 }, 120_000, true],
    ["121 s old in the core monitor", { active: true, agoSeconds: 121 }, 120_000, false],
    ["last ping 61 s back", { active: true, lastPing: now - 61_000 }, 60_000, false],
    ["stopped", { active: true, status: "STOPPED" }, 60_000, false],
    ["offline", { active: true, status: "offline" }, 60_000, false],
    ["service stopped", { active: true, serviceStopped: true }, 60_000, false],
    ["not active", { active: false }, 60_000, false],
  ])("%s", (_label, report, stale, expected) => {
    expect(remoteLive(report, now, stale)).toBe(expected);
  });

  it("a believed-live service survives two misses and is cleared at the third", () => {
    const c = new MissCounter(2);
    expect([c.poll(false, true), c.poll(false, true), c.poll(false, true)]).toEqual([true, true, false]);
    expect(c.poll(false, false)).toBe(false);
    expect(c.poll(true, false)).toBe(true);
  });
});

describe("paper mode", () => {
  it("reads the key flag in order: per user, plain, dialog, auth data", () => {
    const local = new MemoryStorage();
    expect(hasApiKey(local, "USR1", undefined, undefined)).toBe(false);
    expect(hasApiKey(local, "USR1", undefined, { IsApiKey: 1 })).toBe(true);
    expect(hasApiKey(local, "USR1", false, { IsApiKey: 1 })).toBe(false);
    local.setItem(KEY.apiKeyFlag, "true");
    expect(hasApiKey(local, "USR1", false, undefined)).toBe(true);
    local.setItem("quorvel_user_has_api_key_USR1", "false");
    expect(hasApiKey(local, "USR1", true, { is_api_key: true })).toBe(false);
  });

  it("switching on writes the five flags and a 1,000 USDT balance when none is usable", () => {
    for (const before of [null, "0", "abc"]) {
      const local = new MemoryStorage();
      if (before !== null) local.setItem("paper_trading_balance", before);
      applyPaperMode(local, true, "USR1", "ABC234");
      expect(local.dump()).toEqual({
        paper_trading_mode: "true", is_paper_trading_mode: "true", is_paper_trading: "true",
        is_paper_trading_USR1: "true", is_paper_trading_ABC234: "true",
        paper_trading_balance: "1000", header_total_balance: "1000", paper_futures_balance: "1000.00",
        paper_spot_balance: "0.00", quorvel_paper_balance: "1000",
      });
    }
  });

  it("switching on keeps a real paper balance; switching off removes three and writes two", () => {
    const local = new MemoryStorage();
    local.setItem("paper_trading_balance", "1234.5");
    applyPaperMode(local, true, "USR1");
    expect(local.getItem("paper_trading_balance")).toBe("1234.5");
    expect(local.getItem("header_total_balance")).toBeNull();
    applyPaperMode(local, false, "USR1", "ABC234");
    expect(local.getItem("paper_trading_mode")).toBeNull();
    expect(local.getItem("is_paper_trading")).toBeNull();
    expect(local.getItem("is_paper_trading_USR1")).toBe("false");
    expect(local.getItem("is_paper_trading_ABC234")).toBe("false");
  });

  it.each([
    [{ user: { is_api_key: 1 } }, true], [{ user: { HasApiKey: "true" } }, true], [{ isApiKey: true }, true],
    [{ user: { is_api_key: 0 } }, false], [{}, false],
  ])("the sign-in answer %j has keys: %s", (answer, expected) => {
    expect(answerHasApiKey(answer)).toBe(expected);
  });
});

describe("indicators", () => {
  it("paper needs Paper, TWS and DB; real needs all four", () => {
    expect(requiredIndicators(true)).toEqual(["real", "tws", "db"]);
    expect(requiredIndicators(false)).toEqual(["real", "tws", "aws", "db"]);
    expect(allRequiredVerified({ real: true, tws: true, aws: false, db: true }, true)).toBe(true);
    expect(allRequiredVerified({ real: true, tws: true, aws: false, db: true }, false)).toBe(false);
  });

  it.each([
    ["no service: all grey", { serviceLive: false, checking: false, isPaper: false, flags: undefined, stored: undefined },
      { real: "idle", tws: "idle", aws: "idle", db: "idle" }],
    ["checking: busy until verified", { serviceLive: false, checking: true, isPaper: false, flags: { real: true }, stored: undefined },
      { real: "ok", tws: "busy", aws: "busy", db: "busy" }],
    ["the start-up stopped: what it did not verify is down", { serviceLive: false, checking: true, failed: true, isPaper: true, flags: { real: true, db: true }, stored: undefined },
      { real: "ok", tws: "down", aws: "idle", db: "ok" }],
    ["live, nothing known: all verified", { serviceLive: true, checking: false, isPaper: false, flags: undefined, stored: undefined },
      { real: "ok", tws: "ok", aws: "ok", db: "ok" }],
    ["live on paper: the account stream stays off", { serviceLive: true, checking: false, isPaper: true, flags: undefined, stored: undefined },
      { real: "ok", tws: "ok", aws: "idle", db: "ok" }],
    ["live with stored flags", { serviceLive: true, checking: false, isPaper: false, flags: undefined, stored: { real: true, tws: false, aws: true, db: true } },
      { real: "ok", tws: "down", aws: "ok", db: "ok" }],
  ] as const)("%s", (_label, input, expected) => {
    expect(indicatorStates(input)).toEqual(expected);
  });
});

describe("versions, device ids and the pairing text", () => {
  it.each([
    ["12.1.4", "12.1.4", 0], ["v12.2", "12.1.9", 1], ["12.1", "12.1.0", 0], ["12.1.4", "12.10.0", -1], ["V13", "12.99.99", 1],
  ])("%s against %s is %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it("a 64-character hex secret goes into the code as 32 bytes of base64url; others unchanged", () => {
    const hex = "00".repeat(31) + "ff";
    expect(compactSecret(hex)).toBe("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8");
    expect(compactSecret("short-secret")).toBe("short-secret");
    expect(pairingText("ABC234", hex, "TR")).toBe("?id=ABC234&k=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP8&lang=TR");
    expect(pairingText("ABC234", undefined, "EN")).toBe("?id=ABC234&lang=EN");
  });

  it("new device ids are 6 characters of the alphabet without I, O, 0 or 1", () => {
    let seed = 0;
    const random = () => ((seed = (seed * 9301 + 49297) % 233280) / 233280);
    for (let i = 0; i < 200; i++) {
      const id = newDeviceId(random);
      expect(id).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
      for (const c of id) expect(DEVICE_ID_ALPHABET).toContain(c);
    }
  });

  it("takes the futures symbols of both asset lists, upper-cased with USDT", () => {
    expect(futuresSymbols({ checked: { futures: ["btc", "ETHUSDT"] }, nonchecked: { futures: ["sol", "BTC"] } }))
      .toEqual(["BTCUSDT", "ETHUSDT", "SOLUSDT"]);
    expect(futuresSymbols({ checked: ["xrp"], nonchecked: [] })).toEqual(["XRPUSDT"]);
    expect(futuresSymbols(null)).toEqual([]);
  });
});

describe("sign-in rules", () => {
  it.each([
    ["Invalid username or password", "Invalid username or password."],
    ["auth: INVALID_CREDENTIALS", "Invalid username or password."],
    ["invalid credentials given", "Invalid username or password."],
    ["ACCOUNT_LOCKED: too many attempts", "ACCOUNT_LOCKED: too many attempts"],
    ['Login API returned error: 429 Too Many Requests - {"code":"ACCOUNT_LOCKED","error":"Account locked"}', "Account locked (ACCOUNT_LOCKED)"],
    ['Login API returned error: 500 Internal Server Error - {"error":"ACCOUNT_LOCKED: x"}', "ACCOUNT_LOCKED: x"],
    ["Login API returned error: 502 Bad Gateway - <html>", "Login API returned error: 502 Bad Gateway - <html>"],
    ["", "Login failed. Please check your credentials."],
  ])("error %j reads %j", (error, text) => {
    expect(signinErrorText(error)).toBe(text);
  });

  it.each([
    ["1234567", "12345678", true], ["", "12345678", true], ["123456789", "12345678", false],
    ["12345678", "12345678", false], ["1234567", "1234567a", false], ["123456", "1234567", false],
  ])("password %j to %j submits: %s", (before, after, expected) => {
    expect(passwordAutoSubmits(before, after)).toBe(expected);
  });

  it("reads e-mail verification and the legal gate from the answer", () => {
    expect(emailNotVerified(undefined, "login: EMAIL_NOT_VERIFIED")).toBe(true);
    expect(emailNotVerified({ user: { EmailVerified: 0 } })).toBe(true);
    expect(emailNotVerified({ user: { email_verified: true } })).toBe(false);
    expect(isAllowed({ user: { IsAllowed: 1 } })).toBe(true);
    expect(isAllowed({ isAllowed: true })).toBe(true);
    expect(isAllowed({ user: { is_allowed: 0 } })).toBe(false);
  });
});

describe("the first screen and the first run", () => {
  const stores = (session: Record<string, string> = {}, local: Record<string, string> = {}) => {
    const s = new MemoryStorage(), l = new MemoryStorage();
    for (const [k, v] of Object.entries(session)) s.setItem(k, v);
    for (const [k, v] of Object.entries(local)) l.setItem(k, v);
    return [s, l] as const;
  };
  it.each([
    ["?step=3", {}, {}, "control"],
    ["?from=management_hub", {}, {}, "control"],
    ["", { quorvel_launcher_target_step: "3" }, {}, "control"],
    ["", {}, { quorvel_return_to_step3: "true" }, "control"],
    ["?auto_init=true", {}, {}, "signin"],
    ["", { quorvel_splash_shown: "true" }, {}, "signin"],
    ["", {}, { quorvel_post_update_pending: "true" }, "signin"],
    ["", {}, {}, "splash"],
  ] as const)("address %j with markers gives %s", (search, session, local, expected) => {
    const [s, l] = stores(session, local);
    expect(firstScreen(search, s, l)).toBe(expected);
  });

  const base = { resumingUpdate: false, fromTray: false, coreRunning: false, alreadyShown: false, earlierUser: false, contextSaysFirstRun: false };
  it.each([
    ["a fresh machine", {}, true],
    ["an earlier user", { earlierUser: true }, false],
    ["an earlier user but the program says first run", { earlierUser: true, contextSaysFirstRun: true }, true],
    ["already shown", { alreadyShown: true }, false],
    ["a running core", { coreRunning: true }, false],
    ["opened from the tray", { fromTray: true }, false],
    ["an update resumes", { resumingUpdate: true }, false],
  ])("%s", (_label, over, expected) => {
    expect(firstRunDue({ ...base, ...over })).toBe(expected);
  });
});

describe("bot state and controller", () => {
  it("a running bot stays running through 5 failed polls and is paused at the sixth", () => {
    const t = new BotStateTracker();
    expect(t.poll(true)).toBe("RUNNING");
    const seen = Array.from({ length: 6 }, () => t.poll(undefined));
    expect(seen).toEqual(["RUNNING", "RUNNING", "RUNNING", "RUNNING", "RUNNING", "PAUSED"]);
    expect(t.poll(true)).toBe("RUNNING");
    expect(t.poll(undefined, true)).toBe("PAUSED");
  });

  it("keeps the last panel for 30 s of silence, clears it after three empty polls", () => {
    const c = new ControllerTracker();
    expect(c.poll(null, 0)).toBeUndefined();
    expect(c.poll("PWA", 1000)).toBe("PWA");
    expect(c.poll(undefined, 30_000)).toBe("PWA");
    expect(c.poll(undefined, 31_001)).toBe("PWA");
    expect(c.poll(undefined, 33_000)).toBe("PWA");
    expect(c.poll(undefined, 35_000)).toBeUndefined();
    c.poll("DESKTOP", 40_000);
    expect([c.poll(null, 41_000), c.poll(null, 42_000), c.poll(null, 43_000)]).toEqual(["DESKTOP", "DESKTOP", undefined]);
  });
});

describe("page messages", () => {
  const self = {}, parent = {}, frame = {}, stranger = {};
  const own = { origin: "quorvel://localhost", self, parent, frames: [frame] };
  it.each([
    ["the parent of our origin", { origin: "quorvel://localhost", source: parent }, true],
    ["our own frame", { origin: "quorvel://localhost", source: frame }, true],
    ["another origin", { origin: "https://evil.example", source: parent }, false],
    ["a window that is not ours", { origin: "quorvel://localhost", source: stranger }, false],
    ["a sandboxed frame (origin null)", { origin: "null", source: frame }, false],
  ])("%s: %s", (_label, event, expected) => {
    expect(acceptMessage(event, own)).toBe(expected);
  });
});

describe("the framed setting", () => {
  function framed(parentOrigin: string) {
    const posted: Array<[unknown, string]> = [];
    const parent = {
      postMessage: (m: unknown, origin: string) => posted.push([m, origin]),
      get location() {
        if (parentOrigin !== "quorvel://localhost") throw new DOMException("Blocked a frame", "SecurityError");
        return { origin: parentOrigin };
      },
      __LAUNCHER_BRIDGE__: { preHydrateSession: () => true },
    };
    const win = { location: { origin: "quorvel://localhost" }, parent } as unknown as Window;
    return { win, posted };
  }

  it("posts to the parent for our own origin only and uses its bridge when it is ours", () => {
    const own = framed("quorvel://localhost");
    const parent = framedParent(own.win)!;
    parent.post({ type: "START_ENGINE", mode: "LOCAL" });
    expect(own.posted).toEqual([[{ type: "START_ENGINE", mode: "LOCAL" }, "quorvel://localhost"]]);
    expect(parent.bridge()?.preHydrateSession).toBeTypeOf("function");

    const foreign = framedParent(framed("https://evil.example").win)!;
    expect(foreign.bridge()).toBeUndefined();
  });

  it("is not framed at the top of the window", () => {
    const top = { location: { origin: "quorvel://localhost" } } as unknown as Window & { parent: unknown };
    (top as { parent: unknown }).parent = top;
    expect(framedParent(top)).toBeUndefined();
  });
});

describe("theme", () => {
  it("follows the stored choice, dark by default, and keeps a switch", () => {
    const doc = { documentElement: { dataset: {} as Record<string, string> } } as unknown as Document;
    const local = new MemoryStorage();
    expect(applyStoredTheme(doc, local)).toBe("dark");
    expect(toggleTheme(doc, local)).toBe("light");
    expect(local.getItem("quorvel_theme")).toBe("light");
    expect(applyStoredTheme(doc, local)).toBe("light");
    expect(doc.documentElement.dataset.theme).toBe("light");
  });
});
