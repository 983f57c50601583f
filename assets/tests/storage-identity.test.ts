import { describe, expect, it } from "vitest";
import {
  cloudBaseUrl,
  readController,
  readDeviceId,
  readOperatingMode,
  readPaperMode,
  readSessionToken,
  readUserCode,
  readUserName,
  resolveToken,
} from "../src/storage/identity";

const s = (v: Record<string, string> = {}) => ({ getItem: (k: string) => v[k] ?? null });
const BASE = "https://api.quorvel.example";

describe("session identity", () => {
  it.each([
    [undefined, { quorvel_launcher_user_code: "usr2" }, { last_user_code: "USR3" }, "USR2"],
    ["usr1", { quorvel_launcher_user_code: "USR2" }, {}, "USR1"],
    [undefined, {}, { current_user_code: "USR4", userCode: "USR5" }, "USR4"],
    [undefined, {}, { quorvel_user_code: "usr6" }, "USR6"],
    [undefined, {}, { remembered_user_login: '{"userCode":"usr7","rememberMe":true}' }, "USR7"],
    [undefined, {}, { remembered_user_login: "not json" }, undefined],
  ])("signed in %s, session %j, local %j: %s", (signedIn, session, local, want) => {
    expect(readUserCode(s(local), s(session), signedIn)).toBe(want);
  });

  it("names the user from the hand-over, the last name or the code", () => {
    expect(readUserName(s({ last_user_name: "Ayşe" }), s({ quorvel_launcher_user_name: "Ali" }), "USR1")).toBe("Ali");
    expect(readUserName(s({ last_user_name: "Ayşe" }), s(), "USR1")).toBe("Ayşe");
    expect(readUserName(s(), s(), "USR1")).toBe("USR1");
  });

  it.each([
    ["mem", {}, "mem"],
    [undefined, { auth_token: "sess" }, "sess"],
    [undefined, { quorvel_launcher_auth_data: '{"access_token":"acc"}' }, "acc"],
    [undefined, { auth_token: "launcher_auth", quorvel_launcher_auth_data: '{"token":"launcher_auth","access_token":"real"}' }, "real"],
    [undefined, { auth_token: "launcher_auth" }, undefined],
  ])("token from memory %s and session %j: %s", (mem, session, want) => {
    expect(readSessionToken(s(session), mem)).toBe(want);
  });

  it("falls back to the program's saved token", async () => {
    expect(await resolveToken(s(), undefined, async () => ({ access_token: "saved" }))).toBe("saved");
    expect(await resolveToken(s(), undefined, () => Promise.reject("no token file"))).toBeUndefined();
  });

  it.each([
    [{ quorvel_device_id_USR1: "ab12cd", quorvel_device_id: "ZZZZZZ" }, undefined, "AB12CD"],
    [{ quorvel_device_id_USR1: "AB12C", quorvel_device_id: "ZZZZZZ" }, undefined, "ZZZZZZ"],
    [{ vds_device_id: "V1V1V1" }, undefined, "V1V1V1"],
    [{ quorvel_device_id: "ZZZZZZ" }, "PAGE01", "PAGE01"],
    [{ current_device_id: "AB 2CD" }, undefined, undefined],
  ])("device id from %j and page %s: %s", (local, page, want) => {
    expect(readDeviceId(s(local), "usr1", page)).toBe(want);
  });

  it.each([
    [undefined, BASE],
    ["https://api.quorvel.example/", BASE],
    ["http://api.quorvel.example", BASE], // not https: the token would go in the clear
    ["https://evil.example", BASE], // not an allowed host: the token would go elsewhere
    ["https://user:pw@api.quorvel.example", BASE],
    ["https://staging.quorvel.example", "https://staging.quorvel.example"],
  ])("stored cloud address %s gives %s", (stored, want) => {
    const local = s(stored ? { quorvel_api_url: stored } : {});
    expect(cloudBaseUrl(local, BASE, [BASE, "https://staging.quorvel.example"])).toBe(want);
  });

  it("reads the modes with their defaults", () => {
    expect(readOperatingMode(s())).toBe("LOCAL");
    expect(readOperatingMode(s({ quorvel_operating_mode: "PI" }))).toBe("PI");
    expect(readOperatingMode(s({ quorvel_operating_mode: "x" }))).toBe("LOCAL");
    expect(readController(s())).toBe("DESKTOP");
    expect(readController(s({ pwa_controller_active: "true" }))).toBe("PWA");
    expect(readPaperMode(s({ is_paper_trading: "true" }))).toBe(true);
    expect(readPaperMode(s(), true)).toBe(true);
    expect(readPaperMode(s({ paper_trading_mode: "false" }))).toBe(false);
  });
});
