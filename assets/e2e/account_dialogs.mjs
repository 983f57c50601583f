// Steps through the launcher's account dialogs (registration, e-mail verification, the legal
// agreements, the exchange keys) the way a user does, each dialog shot in both themes.

import { byTestId, shootBothThemes, waitForTestId, WAIT_MS } from "./rig.mjs";
import { click, type } from "./launcher.mjs";

/** Whether a dialog (its root's test id) is open now. */
export async function dialogOpen(driver, name) {
  return (await driver.findElements(byTestId(`dialog-${name}`))).length > 0;
}

/** Waits until the dialog is gone. */
export async function dialogGone(driver, name, message = `the ${name} dialog stays`) {
  await driver.wait(async () => !(await dialogOpen(driver, name)), WAIT_MS, message);
}

/** The value an input holds now. */
export async function valueOf(driver, id) {
  return (await waitForTestId(driver, id)).getAttribute("value");
}

/**
 * Fills the registration form and sends it; returns the account it registers (the user code
 * is the one the dialog rolled).
 */
export async function registerThroughDialog(driver, shoot, n) {
  await click(driver, "signin-register");
  await waitForTestId(driver, "register-name");
  const account = {
    userCode: await valueOf(driver, "register-code"),
    userName: `e2e${String(n).slice(0, 6)}`,
    password: String(30_000_000 + (n % 60_000_000)),
    email: `e2e${n}@example.com`,
  };
  await type(driver, "register-name", account.userName);
  await type(driver, "register-password", account.password);
  await type(driver, "register-confirm", account.password);
  await type(driver, "register-email", account.email);
  await shootBothThemes(shoot, driver, "register-filled");
  await click(driver, "register-submit");
  return account;
}

/** Types the one-time code into the verification dialog and waits for the dialog to close. */
export async function verifyByCode(driver, shoot, code) {
  await waitForTestId(driver, "verify-code");
  await shootBothThemes(shoot, driver, "verify-email");
  await type(driver, "verify-code", code);
  await click(driver, "verify-submit");
  await waitForTestId(driver, "verify-info");
  await shootBothThemes(shoot, driver, "verify-email-verified");
  await dialogGone(driver, "verify-email");
}

/**
 * Walks the legal dialog: each agreement read to its end, ticked and accepted, then the
 * manifesto accepted.
 */
export async function acceptAgreements(driver, shoot) {
  for (let step = 1; step <= 4; step += 1) {
    await driver.wait(async () => {
      const els = await driver.findElements(byTestId("legal-step"));
      return els.length > 0 && (await els[0].getAttribute("data-step")) === String(step);
    }, WAIT_MS, `the legal dialog did not reach step ${step}`);
    if (step <= 3) {
      // Read to the end: the dialog learns it from the text's scroll.
      await driver.executeScript(`
        const doc = document.querySelector('[data-testid="legal-text"]');
        doc.scrollTop = doc.scrollHeight;
        doc.dispatchEvent(new Event("scroll"));`);
      await click(driver, "legal-check-line");
    }
    await shootBothThemes(shoot, driver, `legal-${step}`);
    await click(driver, "legal-accept");
  }
  await dialogGone(driver, "legal");
}
