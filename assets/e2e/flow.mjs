// The set-up most flows share: the rig (stand-ins, virtual display, driver) and one program,
// started in the describe block's before hook and ended in its after hook.

import { after, before } from "node:test";

import { screenshotter, startRig } from "./rig.mjs";
import { hasLauncherScreens } from "./launcher.mjs";

/**
 * Registers the hooks and returns the flow's state, filled in once the before hook has run:
 * `rig`, `program`, `shoot` (when `shots` names the screenshot folder) and `screens` (whether
 * this build's launcher page has its screens).
 *
 * - `start(rigOptions)`: how the rig starts (startRig, or startDeskRig for the desk's control
 *   routes), with `rigOptions`.
 * - `prepare(rig)`: what the stand-ins need before the program opens (an offered version, a
 *   machine id file); its answer is kept as `flow.prepared`.
 * - `program`: the options of `rig.openProgram`, or a function of the flow giving them.
 * - `ready(flow)`: the first steps every test of the block starts from.
 */
export function useProgram({ start = startRig, rigOptions, prepare, program, shots, ready } = {}) {
  const flow = { rig: undefined, program: undefined, shoot: undefined, screens: false, prepared: undefined };
  before(async () => {
    flow.rig = await start(rigOptions);
    if (prepare) flow.prepared = await prepare(flow.rig);
    flow.program = await flow.rig.openProgram(typeof program === "function" ? program(flow) : program);
    if (shots) flow.shoot = screenshotter(flow.rig.paths.output, shots);
    flow.screens = await hasLauncherScreens(flow.program.driver);
    if (ready) await ready(flow);
  });
  after(async () => { await flow.program?.quit(); await flow.rig?.stop(); });
  return flow;
}
