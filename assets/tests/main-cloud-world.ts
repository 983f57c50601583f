// The main page as the launcher leaves it, with the real cloud stand-in as the build's cloud
// address: the hand-over keys in storage, the program's bridge stand-in answering (its sync
// commands refused, so the page takes its own cloud routes), fetch reaching the stand-in only.
import { vi } from "vitest";
import { FakeHost, type Answer } from "./fake-host";
import { MAIN_ANSWERS } from "./main-world";
import { standInFetch, type CloudSim } from "./support/cloudSim";

export interface CloudHandOver {
  /** The user the launcher signed in, and the session's token the stand-in knows. */
  user: string;
  token: string;
  /** Local storage the launcher left beside the user code (the device id, the language). */
  local: Record<string, string>;
  /** The program's answers over the page's usual ones. */
  answers?: Record<string, Answer>;
}

/** Opens the page's entry at `cloud` on fake timers that also run on their own; answers the program's stand-in. */
export async function openMainPageAtCloud(cloud: CloudSim, hand: CloudHandOver): Promise<FakeHost> {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.stubGlobal("fetch", standInFetch(cloud.base));
  document.body.innerHTML = '<div id="root"></div>';
  // The stand-in as the build's cloud address (a stored one counts only on the vendor's hosts).
  window.__API_URL__ = cloud.base;
  localStorage.setItem("last_user_code", hand.user);
  for (const [key, value] of Object.entries(hand.local)) localStorage.setItem(key, value);
  sessionStorage.setItem("quorvel_launcher_authorized", "true");
  sessionStorage.setItem("quorvel_launcher_auth_data", JSON.stringify({ user: { user_code: hand.user, user_name: "demouser" }, token: hand.token }));
  const host = new FakeHost({
    ...MAIN_ANSWERS,
    vds_sync_push_proxy: { reject: "no program" },
    vds_sync_poll_commands_proxy: { reject: "no program" },
    ...hand.answers,
  });
  (window as unknown as { quorvel: FakeHost }).quorvel = host;
  await import("../src/main");
  return host;
}

/** Waits until the page has pushed the device document to the stand-in once (signed in, settings read). */
export async function untilFirstPush(cloud: CloudSim, deviceId: string): Promise<void> {
  await vi.waitFor(async () => {
    const pushes = (await cloud.control("GET", `/control/pushes?deviceId=${deviceId}`)) as unknown[];
    if (pushes.length === 0) throw new Error("no push yet");
  }, { timeout: 30_000, interval: 200 });
}

/** Ends the page's run at the stand-in: the stand-in stops, fetch and real time come back. */
export function closeMainPageAtCloud(cloud: CloudSim | undefined): void {
  cloud?.stop();
  vi.unstubAllGlobals();
  vi.useRealTimers();
}
