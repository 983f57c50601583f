// Steps of the launcher that several flows take, written against the launcher's test hooks
// (data-testid, data-state). Each step shoots the screen it reaches in both themes.

import assert from "node:assert/strict";

import { DEMO, WAIT_MS, byTestId, shootBothThemes, states, waitForState, waitForTestId } from "./rig.mjs";

export const SCREENS = ["splash", "first-run", "signin", "platform", "startup", "control"];

/**
 * Whether this build's launcher page has its screens (a build before them shows the bridge
 * probe page): waits for the page's load first.
 */
export async function hasLauncherScreens(driver) {
  await driver.wait(async () => (await driver.executeScript("return document.readyState")) === "complete",
    WAIT_MS, "the launcher page does not load");
  return driver.executeScript(
    "return !!document.querySelector('[data-testid^=\"screen-\"]') || !document.getElementById('bridge-answer');");
}

export const NO_SCREENS = "this build's launcher page has no screens yet (the bridge probe page)";

/** The launcher screen shown now (its root's name), or none. */
export async function currentScreen(driver) {
  return driver.executeScript(`
    const root = document.querySelector('[data-testid^="screen-"]');
    return root ? root.getAttribute("data-testid").slice("screen-".length) : null;`);
}

/** Waits until one of the screens is shown; returns its name. */
export async function waitForScreen(driver, names, timeout = WAIT_MS) {
  const wanted = Array.isArray(names) ? names : [names];
  let last = null;
  await driver.wait(async () => {
    last = await currentScreen(driver);
    return wanted.includes(last);
  }, timeout, `launcher did not show ${wanted.join("|")} (showing: ${last})`);
  return last;
}

/** Types into a field, replacing what it held. */
export async function type(driver, id, text) {
  const el = await waitForTestId(driver, id);
  await el.clear();
  await el.sendKeys(text);
}

export async function click(driver, id) {
  const el = await waitForTestId(driver, id);
  await driver.wait(async () => el.isEnabled(), WAIT_MS, `[data-testid="${id}"] stays disabled`);
  await el.click();
}

export async function text(driver, id) {
  return (await waitForTestId(driver, id)).getText();
}

/** From the program's first page to the sign-in form: the splash and the first-run screen pass. */
export async function toSignin(driver, shoot) {
  const seen = new Set();
  for (;;) {
    const screen = await waitForScreen(driver, ["splash", "first-run", "signin"]);
    if (!seen.has(screen)) {
      seen.add(screen);
      await shootBothThemes(shoot, driver, screen);
    }
    if (screen === "signin") return seen;
    if (screen === "first-run") {
      await click(driver, "first-run-start");
      await waitForScreen(driver, ["splash", "signin"]);
    } else {
      await waitForScreen(driver, ["first-run", "signin"]);
    }
  }
}

/** Fills and sends the sign-in form. */
export async function submitSignin(driver, user, password) {
  await type(driver, "signin-user", user);
  await type(driver, "signin-password", password);
  await click(driver, "signin-submit");
}

/** The refusal the sign-in form shows now (waits for it). */
export async function signinError(driver) {
  const el = await waitForTestId(driver, "signin-error");
  let words = "";
  await driver.wait(async () => (words = (await el.getText()).trim()) !== "", WAIT_MS, "signin-error stays empty");
  return words;
}

/** Signs the demo user in and waits for the platform screen. */
export async function signInDemo(driver, rig, shoot) {
  await submitSignin(driver, DEMO.userCode, rig.password);
  const screen = await waitForScreen(driver, ["platform", "startup", "control"]);
  if (screen === "platform") await shootBothThemes(shoot, driver, "platform");
  return screen;
}

/** Chooses this machine and continues to the start-up. */
export async function chooseLocal(driver, shoot) {
  await click(driver, "platform-local");
  await click(driver, "platform-continue");
  await waitForScreen(driver, ["startup", "control"]);
  if ((await driver.findElements(byTestId("screen-startup"))).length) await shootBothThemes(shoot, driver, "startup");
}

/**
 * Waits until the start-up reaches the control screen with none of its steps failed; returns
 * how many steps the start-up screen listed.
 */
export async function startupPasses(driver, shoot) {
  let steps = 0;
  let shotMidway = false;
  await driver.wait(async () => {
    if ((await driver.findElements(byTestId("screen-control"))).length) return true;
    const s = await states(driver, "startup-step");
    steps = Math.max(steps, s.length);
    assert.ok(!s.includes("failed"), `a start-up step failed: ${s.join(",")}`);
    if (!shotMidway && s.includes("ok")) {
      shotMidway = true;
      await shootBothThemes(shoot, driver, "startup-progress").catch(() => {});
    }
    return false;
  }, 3 * WAIT_MS, "the start-up did not reach the control screen");
  await waitForState(driver, "bot-state", ["RUNNING", "PAUSED"]);
  await shootBothThemes(shoot, driver, "control");
  return steps;
}

/** The five steps' states, as shown now. */
export const stepStates = (driver) => states(driver, "startup-step");
