// @vitest-environment happy-dom
import { h } from "preact";
import { describe, expect, it } from "vitest";
import { RemoteSetupDialog } from "../../src/dialogs/launcher";
import { applyProgress, hideDefaultPort, startingView } from "../../src/dialogs/launcher/remote";
import { advance, all, calls, click, dialogEachOnFakeTime, el, harness, json, maybe, mount, type, type Harness } from "./support";

function open(h0: Harness, extra: Partial<Parameters<typeof RemoteSetupDialog>[0]> = {}) {
  const events = { closed: 0, continued: 0 };
  mount(h(RemoteSetupDialog, {
    ports: h0.ports, userCode: "USR123456", deviceId: "ABC123", language: "en", isPaper: true,
    ensureDeviceId: async () => "ABC123",
    onClose: () => events.closed++, onContinue: () => events.continued++, ...extra,
  }));
  return events;
}

async function fillForm(fields: { host?: string; port?: string; user?: string; password?: string }) {
  await click("remote-choose-auto");
  if (fields.host !== undefined) await type("remote-host", fields.host);
  if (fields.port !== undefined) await type("remote-port", fields.port);
  if (fields.user !== undefined) await type("remote-user", fields.user);
  if (fields.password !== undefined) await type("remote-password", fields.password);
}

dialogEachOnFakeTime();

describe("the remote set-up form", () => {
  it.each([
    [{ host: "" }, "❌ Please enter server IP or Host address."],
    [{ host: "10.0.0.5", port: "70000" }, "❌ Invalid port number (must be 1 - 65535)."],
    [{ host: "10.0.0.5", port: "2x" }, "❌ Invalid port number (must be 1 - 65535)."],
    [{ host: "10.0.0.5", user: "" }, "❌ Please enter username (default: root)."],
    [{ host: "10.0.0.5" }, "❌ Please enter server password."],
  ])("refuses %o before anything is sent", async (fields, text) => {
    const h0 = harness();
    open(h0);
    await fillForm(fields);
    await click("remote-start");
    expect(el("remote-error").textContent).toBe(text);
    expect(h0.cloud.requests).toEqual([]);
    expect(h0.host.calls).toEqual([]);
  });

  it("refuses key mode without a key path or text", async () => {
    const h0 = harness();
    open(h0);
    await fillForm({ host: "10.0.0.5" });
    await click("remote-auth-key");
    await click("remote-start");
    expect(el("remote-error").textContent).toBe("❌ Please enter SSH private key file path or paste key text.");
  });

  it("fills the key path and text from a chosen key file and sends them in key mode", async () => {
    const h0 = harness({ cloud: { checkVdsOccupancy: json({ occupied: false }) }, answers: { provision_remote_vds_server: { pending: true } } });
    open(h0);
    await fillForm({ host: "10.0.0.5" });
    await click("remote-auth-key");
    const input = el<HTMLInputElement>("remote-key-file");
    Object.defineProperty(input, "files", { value: [new File(["-----BEGIN OPENSSH PRIVATE KEY-----"], "id_ed25519")] });
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await advance(0);
    expect(el<HTMLInputElement>("remote-key-path").value).toBe("id_ed25519");
    await click("remote-start");
    expect(calls(h0, "provision_remote_vds_server")[0]?.config).toEqual({
      host: "10.0.0.5", port: 22, username: "root", password: null,
      privateKeyPath: "id_ed25519", privateKeyContent: "-----BEGIN OPENSSH PRIVATE KEY-----",
    });
  });

  it("stops at an occupied server with the occupant named, before the program is asked", async () => {
    const h0 = harness({ cloud: { checkVdsOccupancy: json({ occupied: true, occupantUser: "USR999999" }) } });
    open(h0);
    await fillForm({ host: "10.0.0.5", password: "pw" });
    await click("remote-start");
    expect(el("remote-error").textContent).toBe(
      "⚠️ PLATFORM CONFLICT: An active QUORVEL service is already running on this server (10.0.0.5) for user (USR999999)! Please use a different server.");
    expect(h0.cloud.sent("checkVdsOccupancy")[0].path)
      .toBe("/api/sync?op=checkVdsOccupancy&host=10.0.0.5&userCode=USR123456&_t=1700000000000");
    expect(calls(h0, "provision_remote_vds_server")).toEqual([]);
  });
});

describe("the remote set-up run", () => {
  it("streams the progress, remembers the server without putting the password in local storage, and continues on VDS", async () => {
    const h0 = harness({
      cloud: { checkVdsOccupancy: "fail" },
      answers: { provision_remote_vds_server: { pending: true } },
    });
    const events = open(h0);
    await fillForm({ host: "10.0.0.5", password: "s3cret" });
    await click("remote-start");
    // An unreachable occupancy check does not stop the set-up.
    expect(el("remote-percent").textContent).toBe("8%");
    expect(el("remote-log").textContent).toBe("Connecting to server (10.0.0.5)...");
    expect(all("remote-step").map((r) => r.dataset.state)).toEqual(["running", "waiting", "waiting", "waiting", "waiting"]);
    expect(calls(h0, "provision_remote_vds_server")).toEqual([{
      config: { host: "10.0.0.5", port: 22, username: "root", password: "s3cret", privateKeyPath: null, privateKeyContent: null },
      userCode: "USR123456", deviceId: "ABC123", language: "EN", isPaper: true,
    }]);

    await advance(0);
    h0.host.deliver("vds-provision-progress", { step: 3, totalSteps: 5, status: "running", message: "Installing on root@10.0.0.5:22 ..." });
    await advance(0);
    expect(el("remote-percent").textContent).toBe("60%");
    expect(all("remote-step").map((r) => r.dataset.state)).toEqual(["done", "done", "running", "waiting", "waiting"]);
    expect(el("remote-log").textContent).toContain("Installing on root@10.0.0.5 ...");
    h0.host.deliver("vds-provision-progress", { step: 5, totalSteps: 5, status: "running", message: "systemd" });
    await advance(0);
    expect(el("remote-percent").textContent).toBe("95%");

    h0.host.pending[0].resolve({ success: true, message: "ok" });
    await advance(0);
    expect(el("remote-percent").textContent).toBe("100%");
    expect(el("remote-done").textContent).toBe("🎉 Setup Completed Successfully!");
    expect(h0.host.log).toContain("unlisten vds-provision-progress");
    expect(h0.local.getItem("quorvel_vds_ssh_host")).toBe("10.0.0.5");
    expect(h0.local.getItem("quorvel_vds_ssh_auth_type")).toBe("password");
    expect(h0.session.getItem("quorvel_vds_ssh_pass")).toBe("s3cret");
    expect([...h0.local.items.values()]).not.toContain("s3cret");
    expect(events.continued).toBe(0);

    await advance(1400);
    expect(events).toEqual({ closed: 1, continued: 1 });
    expect(h0.local.getItem("quorvel_service_host")).toBe("VDS");
    expect(h0.local.getItem("vds_mode_enabled")).toBe("true");
  });

  it("keeps a typed port in the texts and shows a failure with retry and the manual guide", async () => {
    const h0 = harness({
      cloud: { checkVdsOccupancy: json({ occupied: false }) },
      answers: { provision_remote_vds_server: { value: { success: false, message: "SSH to root@10.0.0.5:2222 refused" } } },
    });
    open(h0);
    await fillForm({ host: "10.0.0.5", port: "2222", password: "pw" });
    await click("remote-start");
    await advance(0);
    expect(el("remote-failure").textContent).toBe("SSH to root@10.0.0.5:2222 refused");
    expect(el("remote-log").textContent).toContain("Connecting to server (10.0.0.5:2222)...");
    expect(all("remote-step")[0].dataset.state).toBe("error");
    expect(h0.local.getItem("quorvel_vds_ssh_host")).toBeNull();
    await click("remote-retry");
    expect(maybe("remote-start")).not.toBeNull();
  });

  it("gives up waiting after its time limit with what to do next", async () => {
    const h0 = harness({
      cloud: { checkVdsOccupancy: json({ occupied: false }) },
      answers: { provision_remote_vds_server: { pending: true } },
    });
    open(h0);
    await fillForm({ host: "10.0.0.5", password: "pw" });
    await click("remote-start");
    await advance(20 * 60 * 1000);
    expect(el("remote-failure").textContent).toContain("no answer within 20 minutes");
    expect(maybe("remote-to-guide")).not.toBeNull();
    expect(h0.host.log).toContain("unlisten vds-provision-progress");
  });
});

describe("the manual guide", () => {
  it("writes the guide, polls every 4 s and continues once the service answers", async () => {
    let online = false;
    const h0 = harness({
      answers: {
        generate_vds_install_guide: { value: "/tmp/quorvel-install.txt" },
        check_remote_core_status: { value: JSON.stringify({ isOnline: false }) },
      },
      cloud: { engineStatus: () => json(online ? { active: true, version: "12.1.4" } : { active: false }) },
    });
    const events = open(h0);
    await click("remote-choose-guide");
    await advance(0);
    expect(el("remote-guide-path").textContent).toBe("/tmp/quorvel-install.txt");
    expect(calls(h0, "generate_vds_install_guide")[0]).toEqual({
      userCode: "USR123456", deviceId: "ABC123", language: "EN", isPaper: true,
    });
    await advance(4000);
    expect(h0.cloud.sent("engineStatus")).toHaveLength(1);
    expect(h0.cloud.sent("engineStatus")[0].path).toContain("hostType=VDS&deviceId=ABC123");
    online = true;
    await click("remote-check-now");
    await advance(4000);
    expect(el("remote-online").textContent).toBe("quorvel-core service is active on remote server! (v12.1.4)");
    await advance(1200);
    expect(events).toEqual({ closed: 1, continued: 1 });
    await advance(8000);
    expect(h0.cloud.sent("engineStatus")).toHaveLength(2);
  });

  it("stops polling after 60 checks", async () => {
    const h0 = harness({
      answers: { generate_vds_install_guide: { value: "/tmp/g.txt" }, check_remote_core_status: { reject: "offline" } },
      cloud: { engineStatus: json({ active: false }) },
    });
    open(h0);
    await click("remote-choose-guide");
    await advance(0);
    await advance(4000 * 70);
    expect(h0.cloud.sent("engineStatus")).toHaveLength(60);
  });

  it("answers a manual check in words and asks before continuing without an answer", async () => {
    const h0 = harness({
      answers: { generate_vds_install_guide: { value: "/tmp/g.txt" }, check_remote_core_status: { reject: "offline" } },
      cloud: { engineStatus: json({ active: false }) },
      confirm: false,
    });
    const events = open(h0);
    await click("remote-choose-guide");
    await advance(0);
    await click("remote-check-now");
    expect(el("remote-status-line").textContent)
      .toBe("⚠️ No response yet. Please try again after starting the service on your server.");
    // A live engine on this machine is not the remote service.
    h0.cloud.routes.engineStatus = json({ active: true, hostType: "LOCAL" });
    await click("remote-continue");
    expect(h0.confirms[0]).toContain("Do you want to proceed to Step 3 anyway?");
    expect(events.continued).toBe(0);
    h0.cloud.routes.engineStatus = "fail";
    await click("remote-check-now");
    expect(el("remote-status-line").textContent).toBe("Connection error: connection refused");
  });

  it("says why the guide could not be written", async () => {
    const h0 = harness({ answers: { generate_vds_install_guide: { reject: "disk full" } } });
    open(h0);
    await click("remote-choose-guide");
    await advance(0);
    expect(el("remote-guide-error").textContent).toBe("Failed to generate guide: disk full");
  });
});

describe("progress rules", () => {
  it.each([
    ["no port typed", "", "root@10.0.0.5:22 and [::1]:22 but not :2222 or host:221", "root@10.0.0.5 and [::1] but not :2222 or host:221"],
    ["port 22 typed", "22", "host:22 done", "host done"],
    ["another port", "2222", "host:22 stays", "host:22 stays"],
  ])("%s: the default port is hidden", (_l, port, text, shown) => {
    expect(hideDefaultPort(text, port)).toBe(shown);
  });

  it("marks an error row and defaults a missing step and total", () => {
    const view = applyProgress(startingView("log", "Connecting..."), { step: 2, status: "error", message: "no sudo" }, "");
    expect(view.rows.map((r) => r.state)).toEqual(["done", "error", "waiting", "waiting", "waiting"]);
    expect(view.percent).toBe(40);
    expect(applyProgress(view, {}, "").percent).toBe(20);
  });
});
