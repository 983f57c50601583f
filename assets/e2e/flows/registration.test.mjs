// A registration completed through the launcher's own dialogs on the real program against the
// cloud stand-in: the form, the e-mail verification by the one-time code the stand-in mailed,
// the sign-in that follows by itself, the legal agreements, and on to the platform screen.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";

import { byTestId, keepFailure, shootBothThemes, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, currentScreen, hasLauncherScreens, toSignin } from "../launcher.mjs";
import { acceptAgreements, dialogOpen, registerThroughDialog, verifyByCode } from "../account_dialogs.mjs";
import { useProgram } from "../flow.mjs";

describe("launcher: registration", () => {
  const flow = useProgram({ shots: "registration" });

  it("registers, verifies the address by its code, accepts the agreements and reaches the platform screen", async (t) => {
    const { rig, program, shoot } = flow;
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    await keepFailure(driver, shoot, async () => {
      await toSignin(driver, shoot);
      const account = await registerThroughDialog(driver, shoot, 100_000 + (randomBytes(4).readUInt32BE(0) % 900_000));

      // The cloud holds the new account unverified, with a code in its mailbox.
      const pending = await driver.wait(async () =>
        rig.control(`/control/email-verification?userCode=${account.userCode}`).catch(() => false),
      WAIT_MS, "the registration did not reach the cloud");
      assert.equal(pending.verified, false);
      assert.equal(pending.email, account.email);

      await driver.wait(async () => dialogOpen(driver, "verify-email"), WAIT_MS,
        "the registration does not ask for the e-mail verification");
      await verifyByCode(driver, shoot, pending.otp);
      assert.equal((await rig.control(`/control/email-verification?userCode=${account.userCode}`)).verified, true);

      // The verification signs the new user in by itself; a new account accepts the agreements first.
      await driver.wait(async () => (await dialogOpen(driver, "legal")) || (await currentScreen(driver)) === "platform",
        WAIT_MS, "the sign-in after the verification went nowhere");
      if (await dialogOpen(driver, "legal")) await acceptAgreements(driver, shoot);

      // A user without exchange keys is offered them; closing goes on in paper mode.
      await driver.wait(async () => (await dialogOpen(driver, "api-keys")) || (await currentScreen(driver)) === "platform",
        WAIT_MS, "the agreements led nowhere");
      if (await dialogOpen(driver, "api-keys")) {
        await shootBothThemes(shoot, driver, "api-keys");
        await driver.findElement(byTestId("keys-close")).click();
      }
      await driver.wait(async () => (await currentScreen(driver)) === "platform", WAIT_MS,
        "the new user did not reach the platform screen");
      const shown = await driver.executeScript(
        "const e = document.querySelector('[data-testid=\"user-name\"]'); return e ? e.innerText : '';");
      assert.ok([account.userName, account.userCode].includes(shown.trim()), `signed in as ${shown}`);
      await shootBothThemes(shoot, driver, "platform");
    });
  });
});
