// The launcher page's entry: wires the app to the program bridge, the core, the cloud, the
// window and the QR asset, then renders it and runs its load sequence.
import { render } from "preact";
import { errorText, invoke, emit as emitEvent } from "./bridge";
import { makeCloudClient, makeSecretCache } from "./cloud/client";
import { makeCloudSync } from "./cloud/sync";
import { makeCoreClient, onceSecret } from "./core/client";
import { fetchWithLimit, readJson, systemClock } from "./core/timers";
import { LauncherApp, type LauncherPorts } from "./screens/launcher/app";
import { loadChangelog } from "./screens/launcher/changelog";
import { pageCloudBase } from "./storage/identity";
import { pageEndpoints } from "./bridge/endpoints";
import { cloudHttpPort, coreHttpPort, launcherDialogs, launcherNarration } from "./screens/launcher/dialogs";
import { Launcher } from "./screens/launcher/Launcher";
import { browserPorts, installSafeUninstallHook } from "./dialogs/launcher";
import { acceptMessage, applyStoredTheme, framedParent } from "./screens/launcher/page";
import "./styles/tokens.css";

const BINANCE_FUTURES = pageEndpoints().futuresRest;
const MOBILE_PANEL = "https://mobile.quorvel.com";
const VENDOR_SITE = "https://quorvel.com";

declare global {
  interface Window {
    handleForceReturnToLogin?: () => void;
    handleLaunchedFromTray?: () => void;
  }
}

// The session's token and device secrets go to the cloud address: a stored one counts only
// when it is https on one of the vendor's own hosts.
function cloudBase(): string {
  return pageCloudBase(localStorage, window);
}

let app: LauncherApp;
const coreSecret = onceSecret(() => invoke("get_core_ipc_secret"));
const deviceSecrets = makeSecretCache((device) => app.deviceSecret(device));

const ports: LauncherPorts = {
  invoke: (name, args) => invoke(name, args ?? {}),
  core: makeCoreClient({ secret: coreSecret, token: () => app.sessionToken() }),
  cloud: makeCloudClient({
    base: cloudBase,
    token: () => app.sessionToken(),
    deviceId: () => app.deviceId.value || undefined,
    deviceSecret: deviceSecrets,
  }),
  sync: undefined as unknown as LauncherPorts["sync"],
  binance: async (path, limitMs) => {
    const sent = await fetchWithLimit(fetch.bind(window), `${BINANCE_FUTURES}${path}`, { method: "GET" }, limitMs, systemClock);
    if (!sent.ok) return sent;
    if (!sent.value.ok) return { ok: false, error: `exchange ${path}: HTTP ${sent.value.status}` };
    return readJson(sent.value);
  },
  local: localStorage,
  session: sessionStorage,
  clock: systemClock,
  random: Math.random,
  search: () => window.location.search,
  replaceSearch: (search) => history.replaceState(history.state, "", `${window.location.pathname}${search}${window.location.hash}`),
  navigate: (url) => { window.location.href = url; },
  reload: () => window.location.reload(),
  closeWindow: () => window.close(),
  pageEvent: (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })),
  emit: (event, payload) => emitEvent(event, payload),
  openWindow: (url, features) => window.open(url, "_blank", features) !== null,
  storageEvent: (key, oldValue, newValue) => {
    window.dispatchEvent(new StorageEvent("storage", { key, oldValue, newValue, storageArea: localStorage, url: window.location.href }));
  },
  qrSvg: (text, options) => window.QuorvelQR?.toSvg(text, { ...options, dark: "#000000", light: "#ffffff" }),
  copy: async (text) => {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      const area = document.createElement("textarea");
      area.value = text;
      document.body.appendChild(area);
      area.select();
      const ok = document.execCommand("copy");
      area.remove();
      return ok;
    }
  },
  changelog: () => loadChangelog(["changelog.json", `${VENDOR_SITE}/changelog.json`]),
  mobilePanelUrl: MOBILE_PANEL,
  vendorSite: VENDOR_SITE,
};
ports.sync = makeCloudSync(ports.cloud);
const parent = framedParent(window);
if (parent) ports.parent = parent;

app = new LauncherApp(ports);
applyStoredTheme(document, localStorage);

window.addEventListener("message", (event) => {
  if (!acceptMessage(event, { origin: window.location.origin, self: window, parent: window.parent, frames: window.frames })) return;
  app.onMessage(event.data);
});
window.addEventListener("storage", (event) => app.onStorage(event.key, event.newValue));
window.handleForceReturnToLogin = () => app.returnToLogin();
window.handleLaunchedFromTray = () => void app.launchedFromTray();
installSafeUninstallHook((options) => app.openDialog("uninstall", { ...options }));

// The dialogs reach the cloud and the core through the page's own wrappers.
const dialogPorts = browserPorts(cloudHttpPort(ports.cloud), coreHttpPort(ports.core));
if (parent) dialogPorts.postToParent = (message) => parent.post(message as Record<string, unknown>);
const dialogs = launcherDialogs(dialogPorts, launcherNarration(() => app.lang.value));

const root = document.getElementById("launcher-root");
if (root) {
  render(
    <Launcher app={app} dialogs={dialogs} />,
    root,
  );
}
app.start().catch((reason) => console.error(`[Launcher] start failed: ${errorText(reason)}`));
