// Every launcher screen and the dialogs reachable against the stand-ins, shot in both themes,
// on the real program: the password prompt and the exchange-key dialog, the platform screen
// with the remote set-up form, the control screen with the pairing code shown on request and
// hidden again (by hand and by its own timer), the release notes, the safe uninstall, the
// manifesto, and the service switch offered when a service already runs.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Key } from "selenium-webdriver";

import { DEMO, byTestId, keepFailure, shootBothThemes, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, chooseLocal, click, signInDemo, startupPasses, toSignin, type, waitForScreen } from "../launcher.mjs";
import { dialogGone, dialogOpen } from "../account_dialogs.mjs";
import { useProgram } from "../flow.mjs";

/** Which pairing code is shown ("device" or "panel"), or null while none is. */
const QR_MODE = "const i = document.querySelector('[data-testid=\"pair-qr\"]'); return i ? i.getAttribute('data-mode') : null;";

/** The device secret as the pairing text carries it (base64url of its bytes). */
const base64url = (hex) => Buffer.from(hex, "hex").toString("base64url");

describe("launcher: screens and dialogs", () => {
  const flow = useProgram({ shots: "screens-and-dialogs" });

  it("opens the account and exchange-key dialog from the sign-in form after the password", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      await toSignin(driver, shoot);
      await type(driver, "signin-user", DEMO.userCode);
      await click(driver, "signin-settings");
      await waitForTestId(driver, "prompt-password");
      await shootBothThemes(shoot, driver, "password-prompt");
      await type(driver, "prompt-password", rig.password);
      await waitForTestId(driver, "keys-tab-form");
      await shootBothThemes(shoot, driver, "api-keys");
      await click(driver, "keys-close");
      await dialogGone(driver, "api-keys");
    });
  });

  it("offers the remote set-up form for a remote server, then starts on this machine", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      // Closing the key dialog without keys goes on with its user, in paper mode.
      if ((await waitForScreen(driver, ["signin", "platform"])) === "signin") {
        assert.equal(await signInDemo(driver, rig, shoot), "platform");
      } else {
        await shootBothThemes(shoot, driver, "platform");
      }

      await click(driver, "platform-vds");
      await click(driver, "platform-continue");
      await waitForTestId(driver, "remote-choose-auto");
      await shootBothThemes(shoot, driver, "remote-setup-choice");
      await click(driver, "remote-choose-auto");
      await waitForTestId(driver, "remote-host");
      await shootBothThemes(shoot, driver, "remote-setup-form");
      await click(driver, "remote-close");
      await dialogGone(driver, "remote-setup");
      assert.equal(await waitForScreen(driver, "platform"), "platform");

      await chooseLocal(driver, shoot);
      await startupPasses(driver, shoot);
    });
  });

  it("shows the pairing code only when asked, and never writes the device secret to the log", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      assert.equal((await driver.findElements(byTestId("pair-qr"))).length, 0, "the code shows before it is asked for");
      await click(driver, "pair-mobile");
      const qr = await waitForTestId(driver, "pair-qr");
      assert.match(await qr.getAttribute("src"), /^data:image\/svg\+xml/);
      // A picture that was drawn: the browser decoded it to its full size.
      const drawn = await driver.executeScript(
        "const i = document.querySelector('[data-testid=\"pair-qr\"]'); return i.complete && i.naturalWidth > 0;");
      assert.equal(drawn, true, "the pairing code's image does not load");
      await shootBothThemes(shoot, driver, "pairing-qr");

      // The panel's own code (its address in the page language) beside the device code.
      await click(driver, "pair-mode-panel");
      await driver.wait(async () => (await driver.executeScript(QR_MODE)) === "panel", WAIT_MS,
        "the panel's code is not shown");
      const panelDrawn = await driver.executeScript(
        "const i = document.querySelector('[data-testid=\"pair-qr\"]'); return i.complete && i.naturalWidth > 0;");
      assert.equal(panelDrawn, true, "the panel code's image does not load");
      await shootBothThemes(shoot, driver, "pairing-qr-panel");
      await click(driver, "pair-mode-device");
      await driver.wait(async () => (await driver.executeScript(QR_MODE)) === "device", WAIT_MS,
        "the device code does not come back");
      // A click enlarges the code; Escape closes the enlarged view.
      await click(driver, "pair-qr");
      await waitForTestId(driver, "pair-qr-enlarged");
      await shootBothThemes(shoot, driver, "pairing-qr-enlarged");
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(byTestId("pair-qr-enlarged"))).length === 0, WAIT_MS,
        "the enlarged code stays after Escape");

      await click(driver, "pair-hide");
      await driver.wait(async () => (await driver.findElements(byTestId("pair-qr"))).length === 0, WAIT_MS,
        "the pairing code stays after hiding it");
      await waitForTestId(driver, "pair-mobile");

      // Asked again and left alone, the code hides itself after its 60 s (the page's own timer).
      await click(driver, "pair-mobile");
      await waitForTestId(driver, "pair-qr");
      await driver.wait(async () => (await driver.findElements(byTestId("pair-qr"))).length === 0, 60_000 + WAIT_MS,
        "the pairing code does not hide itself");
      await waitForTestId(driver, "pair-mobile");

      // The program's own output (the driver keeps it) holds no form of the secret.
      const log = readFileSync(program.driverLog, "utf8");
      assert.ok(!log.includes(rig.deviceSecret), "the device secret is in the program's log");
      assert.ok(!log.includes(base64url(rig.deviceSecret)), "the pairing text is in the program's log");
    });
  });

  it("opens the release notes, the safe uninstall and the manifesto from the control screen", async (t) => {
    const { program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      await click(driver, "version-badge");
      await waitForTestId(driver, "dialog-changelog");
      await shootBothThemes(shoot, driver, "changelog");
      await click(driver, "changelog-close");
      await dialogGone(driver, "changelog");

      await click(driver, "open-uninstall");
      await waitForTestId(driver, "uninstall-positions-count");
      await shootBothThemes(shoot, driver, "uninstall");
      await click(driver, "uninstall-cancel");
      await dialogGone(driver, "uninstall");

      await click(driver, "open-manifesto");
      await waitForTestId(driver, "legal-slide");
      await shootBothThemes(shoot, driver, "manifesto");
      await click(driver, "legal-accept");
      await dialogGone(driver, "legal");
      assert.equal(await waitForScreen(driver, "control"), "control");
    });
  });

  it("asks before switching a running service to another platform", async (t) => {
    const { program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      await click(driver, "control-back");
      await waitForScreen(driver, "platform");
      await click(driver, "platform-vds");
      await click(driver, "platform-continue");
      await driver.wait(async () => (await dialogOpen(driver, "service-switch")) || (await dialogOpen(driver, "remote-setup")),
        WAIT_MS, "choosing another platform opened nothing");
      assert.equal(await dialogOpen(driver, "service-switch"), true,
        "the local service runs, yet choosing a remote server does not offer the switch");
      await waitForTestId(driver, "switch-body");
      await shootBothThemes(shoot, driver, "service-switch");
      await click(driver, "switch-cancel");
      await dialogGone(driver, "service-switch");
      // The local service is left as it was.
      assert.equal((await program.core("/api/status")).botStatus !== undefined, true);
    });
  });
});
