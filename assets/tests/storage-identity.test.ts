import { describe, expect, it } from "vitest";
import { cloudBaseUrl, pageCloudBase, readDeviceId, readOperatingMode } from "../src/storage/identity";

const s = (v: Record<string, string> = {}) => ({ getItem: (k: string) => v[k] ?? null });
const BASE = "https://api.quorvel.example";

describe("session identity", () => {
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
  });

  it.each([
    [undefined, undefined, "https://api.quorvel.com"],
    [undefined, "http://127.0.0.1:4100", "http://127.0.0.1:4100"],
    ["https://www.quorvel.com/", undefined, "https://www.quorvel.com"],
    ["https://www.quorvel.com", "http://127.0.0.1:4100", "https://www.quorvel.com"],
    ["http://127.0.0.1:4100", undefined, "https://api.quorvel.com"], // a stored loopback address never gets the token
    ["https://cloud.test", "https://build.example", "https://build.example"],
    ["https://api.quorvel.com.evil.example", undefined, "https://api.quorvel.com"],
  ])("the pages' cloud: stored %s, build %s: %s", (stored, build, want) => {
    expect(pageCloudBase(s(stored ? { quorvel_api_url: stored } : {}), { __API_URL__: build })).toBe(want);
  });
});
