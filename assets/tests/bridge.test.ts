import { describe, expect, it, vi } from "vitest";
import {
  bridgePresent, CommandError, emit, errorText, invoke, listen, NO_BRIDGE_TEXT, tryInvoke,
} from "../src/bridge";
import { FakeHost } from "./fake-host";

describe("errorText", () => {
  it.each([
    ["a plain text", "Command plugin:store|load not allowed by ACL", "Command plugin:store|load not allowed by ACL"],
    ["an Error", new Error("boom"), "boom"],
    ["an object with a message", { message: "denied" }, "denied"],
    ["an object without one", { code: 7 }, "{\"code\":7}"],
    ["a number", 42, "42"],
    ["nothing", undefined, "unknown error"],
  ])("gives the text of %s", (_label, reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe("invoke", () => {
  it("passes the name and the named arguments and resolves to the answer", async () => {
    const host = new FakeHost({ get_app_version: { value: "12.1.4" } });
    await expect(invoke("get_app_version", { lang: "EN" }, { quorvel: host })).resolves.toBe("12.1.4");
    expect(host.calls).toEqual([{ name: "get_app_version", args: { lang: "EN" } }]);
  });

  it("sends an empty argument object when none is given", async () => {
    const host = new FakeHost({ ui_heartbeat: { value: null } });
    await invoke("ui_heartbeat", undefined, { quorvel: host });
    expect(host.calls[0].args).toEqual({});
  });

  it.each([
    ["a text", "Command plugin:store|load not allowed by ACL"],
    ["an Error", new Error("Command plugin:store|load not allowed by ACL")],
  ])("rejects with a CommandError carrying the refusal when the shell rejects with %s", async (_l, reason) => {
    const host = new FakeHost({ "plugin:store|load": { reject: reason } });
    const failure: CommandError = await invoke<never>("plugin:store|load", {}, { quorvel: host }).catch((e: CommandError) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure.message).toBe("Command plugin:store|load not allowed by ACL");
    expect(failure.command).toBe("plugin:store|load");
  });

  it.each([
    ["no window object", undefined],
    ["no injected object", {}],
    ["an object without invoke", { quorvel: {} as never }],
  ])("fails without calling anything when there is %s", async (_l, source) => {
    expect(bridgePresent(source)).toBe(false);
    await expect(invoke("get_app_version", {}, source)).rejects.toThrow(NO_BRIDGE_TEXT);
  });

  it("tryInvoke turns a failure into a value and never rejects", async () => {
    const host = new FakeHost({ ok: { value: 1 }, bad: { reject: "nope" } });
    await expect(tryInvoke("ok", {}, { quorvel: host })).resolves.toEqual({ ok: true, value: 1 });
    await expect(tryInvoke("bad", {}, { quorvel: host })).resolves.toEqual({ ok: false, error: "nope" });
    await expect(tryInvoke("bad", {}, undefined)).resolves.toEqual({ ok: false, error: NO_BRIDGE_TEXT });
  });
});

describe("listen", () => {
  it.each([false, true])("delivers payloads until stopped (shell answers listen asynchronously: %s)", async (asyncListen) => {
    const host = new FakeHost();
    host.asyncListen = asyncListen;
    const seen: unknown[] = [];
    const stop = await listen("window:keep-alive-ping", (p) => seen.push(p), { quorvel: host });
    host.deliver("window:keep-alive-ping", { timestamp: 1, source: "window_manager" });
    host.deliver("other-event", "ignored");
    stop();
    stop();
    host.deliver("window:keep-alive-ping", { timestamp: 2, source: "window_manager" });
    expect(seen).toEqual([{ timestamp: 1, source: "window_manager" }]);
    expect(host.log.filter((l) => l.startsWith("unlisten"))).toEqual(["unlisten window:keep-alive-ping"]);
  });

  it("keeps delivering after a handler throws", async () => {
    const host = new FakeHost();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let count = 0;
    await listen("e", () => { count++; throw new Error("handler bug"); }, { quorvel: host });
    host.deliver("e", 1);
    host.deliver("e", 2);
    expect(count).toBe(2);
    expect(error).toHaveBeenCalledWith(expect.stringContaining("handler bug"));
    error.mockRestore();
  });

  it("rejects with the shell's text when registering fails", async () => {
    const host = new FakeHost();
    host.listen = () => { throw "Command plugin:event|listen not allowed by ACL"; };
    await expect(listen("e", () => {}, { quorvel: host }))
      .rejects.toThrow("Command plugin:event|listen not allowed by ACL");
  });
});

describe("emit", () => {
  it("forwards the event and its payload", async () => {
    const host = new FakeHost();
    await emit("quorvel:language-changed", { lang: "TR" }, { quorvel: host });
    expect(host.emitted).toEqual([{ event: "quorvel:language-changed", payload: { lang: "TR" } }]);
  });

  it("rejects with the shell's text when the shell refuses", async () => {
    const host = new FakeHost();
    host.emit = () => Promise.reject("refused") as never;
    await expect(emit("x", 1, { quorvel: host })).rejects.toThrow("refused");
  });
});
