// The main interface handing the window back to the launcher: at mount while the mobile panel
// controls the account, and on the page's own switchToLauncher event (and the hub's back
// button). Both leave the marks the launcher reads to open at its step 3.

export interface LifecyclePorts {
  local: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  session: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  applyLauncherWindowMode(): Promise<unknown>;
  replace(url: string): void;
}

export const MANAGEMENT_HUB = "MANAGEMENT_HUB";

export function isManagementHub(p: Pick<LifecyclePorts, "local" | "session">): boolean {
  return p.session.getItem("quorvel_view_mode") === MANAGEMENT_HUB || p.local.getItem("quorvel_view_mode") === MANAGEMENT_HUB;
}

export function mobilePanelControls(local: Pick<Storage, "getItem">): boolean {
  return local.getItem("pwa_controller_active") === "true" || local.getItem("quorvel_active_controller") === "PWA";
}

async function windowModeThen(p: LifecyclePorts, url: string): Promise<void> {
  try {
    await p.applyLauncherWindowMode();
  } catch {
    // The launcher sizes its window itself too; going back matters more.
  }
  p.replace(url);
}

/** At mount: the mobile panel is the controller and this is not the hub: back to step 3. */
export async function returnToLauncherAtMount(p: LifecyclePorts): Promise<boolean> {
  if (!mobilePanelControls(p.local) || isManagementHub(p)) return false;
  p.session.setItem("quorvel_return_to_step3", "true");
  p.session.setItem("quorvel_launcher_target_step", "3");
  p.local.setItem("quorvel_return_to_step3", "true");
  p.local.setItem("quorvel_service_running", "true");
  p.local.removeItem("force_step1_login");
  await windowModeThen(p, "launcher.html?step=3");
  return true;
}

/**
 * The marks of a chosen return to the launcher: no controller or view left in either storage,
 * and the launcher opens at its step 3 with the service running.
 */
export function markChosenReturn(p: Pick<LifecyclePorts, "local" | "session">): void {
  for (const key of ["pwa_controller_active", "quorvel_active_controller", "quorvel_truly_active_panel", "quorvel_view_mode"]) {
    p.local.removeItem(key);
    p.session.removeItem(key);
  }
  p.local.removeItem("force_step1_login");
  p.session.setItem("launcher_switch_origin", "manual");
  p.session.setItem("quorvel_return_to_step3", "true");
  p.session.setItem("quorvel_launcher_target_step", "3");
  p.local.setItem("quorvel_return_to_step3", "true");
  p.local.setItem("quorvel_service_running", "true");
}

/** The page event switchToLauncher and the hub's back button. */
export async function switchToLauncher(p: LifecyclePorts): Promise<void> {
  markChosenReturn(p);
  await windowModeThen(p, "launcher.html?step=3&from=management_hub");
}
