// The sign-in's refusals on the real program against the cloud stand-in: a wrong password,
// an account locked after repeated wrong passwords, and an e-mail address not verified yet,
// verified with the one-time code the cloud stand-in holds for it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { DEMO, keepFailure, byTestId, shootBothThemes, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, click, signinError, signinIdle, submitSignin, toSignin, type, waitForScreen } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";

describe("launcher: sign-in refusals", () => {
  const flow = useProgram({
    shots: "signin-refusals",
    ready: async ({ program, screens, shoot }) => { if (screens) await toSignin(program.driver, shoot); },
  });

  const wrong = (p) => String((Number(p) + 1) % 100_000_000).padStart(8, "1");

  it("opens the registration from the sign-in form", async (t) => {
    const { program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await click(driver, "signin-register");
    await waitForTestId(driver, "register-name");
    await shootBothThemes(shoot, driver, "register");
    await driver.navigate().refresh();
    await toSignin(driver, shoot, { firstRun: false });
  });

  it("says a wrong password in words and stays on the form", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await submitSignin(driver, DEMO.userCode, wrong(rig.password));
    const words = await signinError(driver);
    assert.ok(words.length > 10, words);
    assert.equal(await waitForScreen(driver, "signin"), "signin");
    await shootBothThemes(shoot, driver, "wrong-password");
  });

  it("says when the account is locked after repeated wrong passwords", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
    // The stand-in locks the account at its fifth wrong password in a row: each one counted
    // when the cloud has answered it and the form takes input again.
    let sent = await rig.signinRequests();
    for (let i = 0; i < 5; i += 1) {
      await submitSignin(driver, DEMO.userCode, wrong(rig.password));
      await driver.wait(async () => (await rig.signinRequests()) > sent, WAIT_MS, "the sign-in was not sent");
      sent = await rig.signinRequests();
      await signinIdle(driver);
    }
    // Even the right password is refused now.
    await submitSignin(driver, DEMO.userCode, rig.password);
    await driver.wait(async () => (await rig.signinRequests()) > sent, WAIT_MS, "the sign-in was not sent");
    await signinIdle(driver);
    const words = await signinError(driver);
    assert.match(words, /lock|kilit|заблок|锁/i, words);
    await shootBothThemes(shoot, driver, "locked");
    });
  });

  it("asks to verify an e-mail address, by its one-time code", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    // A new account straight through the cloud's registration: not verified yet.
    const account = await rig.register();
    await submitSignin(driver, account.userCode, account.password);
    await driver.wait(async () => (await driver.findElements(byTestId("dialog-verify-email"))).length > 0, WAIT_MS,
      "the sign-in of an unverified address does not ask for the verification");
    await shootBothThemes(shoot, driver, "verify-email");
    const code = await rig.verificationCode(account.userCode);
    await type(driver, "verify-code", code);
    await click(driver, "verify-submit");
    await driver.wait(async () => (await driver.findElements(byTestId("dialog-verify-email"))).length === 0, WAIT_MS,
      "the verification dialog stays");
    assert.equal((await rig.control(`/control/email-verification?userCode=${account.userCode}`)).verified, true);
  });
});
