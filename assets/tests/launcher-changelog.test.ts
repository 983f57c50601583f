import { describe, expect, it } from "vitest";
import { BUILT_IN, initialVersion, loadChangelog, pickList, pickText } from "../src/screens/launcher/changelog";

const answer = (status: number, body: unknown) => Promise.resolve(new Response(JSON.stringify(body), { status }));

describe("change log", () => {
  it("takes the asset, else the vendor's copy, else the built-in entry", async () => {
    const asked: string[] = [];
    const list = [{ version: "12.2.0" }];
    const vendorOnly = ((url: string) => {
      asked.push(url);
      return url === "changelog.json" ? answer(404, {}) : answer(200, list);
    }) as unknown as typeof fetch;
    expect(await loadChangelog(["changelog.json", "https://example.com/changelog.json"], vendorOnly)).toEqual(list);
    expect(asked).toEqual(["changelog.json", "https://example.com/changelog.json"]);

    const broken = (() => answer(200, [{ noVersion: true }])) as unknown as typeof fetch;
    expect(await loadChangelog(["changelog.json"], broken)).toBe(BUILT_IN);
  });

  it("opens on the target version, else the installed one when listed, else the newest", () => {
    const list = [{ version: "12.3.0" }, { version: "12.2.0" }, { version: "12.1.4" }];
    expect(initialVersion(list, "12.2.0", "12.1.4")).toBe("12.2.0");
    expect(initialVersion(list, "13.0.0", "12.1.4")).toBe("12.1.4");
    expect(initialVersion(list, undefined, "11.0.0")).toBe("12.3.0");
  });

  it("reads Chinese under zn or zh, falls back to English", () => {
    expect(pickText({ en: "A", zn: "乙" }, "ZN")).toBe("乙");
    expect(pickText({ en: "A", zh: "乙" }, "ZN")).toBe("乙");
    expect(pickText({ en: "A" }, "RU")).toBe("A");
    expect(pickList({ en: ["a"], tr: ["b"] }, "TR")).toEqual(["b"]);
    expect(pickList(["x"], "TR")).toEqual(["x"]);
  });
});
