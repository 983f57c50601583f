// The launcher's service and account dialogs, joined to the page: the launcher's cloud and core
// wrappers as the dialogs' request ports, and one component per dialog name that turns what
// the launcher opened (its data, its "done") into the dialog's own props and callbacks.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { CloudClient, Query } from "../../cloud/client";
import type { CoreClient } from "../../core/client";
import { type Outcome, withTimeLimit } from "../../core/timers";
import {
  ApiKeysDialog, keepSessionSignIn, PasswordPromptDialog, verifyPassword, type HttpAnswer, type HttpPort, type HttpRequest, LegalDialog, type Narration, OpenPositionsDialog,
  type PendingVerification, type Platform, RegisterDialog, RemoteSetupDialog, RemoteStopDialog, SafeUninstallDialog,
  ServiceSwitchDialog, VerifyEmailDialog, type LauncherPorts as DialogPorts,
} from "../../dialogs/launcher";
import { readAuthData } from "../../dialogs/launcher/account";
import type { OpenPosition } from "../../dialogs/launcher/environment";
import type { Json } from "../../cloud/sync";
import type { DialogName, LauncherApp } from "./app";
import type { LauncherDialogProps } from "./Launcher";
import { NarrationPlayer } from "../../narration";
import { isPlatform, passwordAutoSubmits } from "./rules";
import { t } from "./text";

/** Every dialog the launcher opens, by name (the change log is the launcher's own). */
export type LauncherDialogs = Record<Exclude<DialogName, "changelog">, ComponentType<LauncherDialogProps>>;

const DEFAULT_LIMIT_MS = 15_000;
const DEVICE_LIMIT_MS = 15_000;

/**
 * Only a path on the peer itself ("/api/..."): anything else could carry the session's token
 * and device secret to another host once it is appended to the base address.
 */
function ownPath(peer: string, path: string): URL {
  if (!path.startsWith("/") || path.startsWith("//") || path.includes("\\") || /[\s@]/.test(path.split("?")[0] ?? "")) {
    throw new Error(`${peer} request refused: not a path of the ${peer}: ${path.slice(0, 80)}`);
  }
  return new URL(path, "http://peer.invalid");
}

function queryOf(url: URL): Query {
  const query: Query = {};
  url.searchParams.forEach((value, key) => { query[key] = value; });
  return query;
}

/** The wrapper's outcome as the dialogs read an answer: a refusal keeps its status and body. */
function answerOf(outcome: Outcome<unknown>): HttpAnswer {
  if (outcome.ok) {
    const data = outcome.value ?? null;
    return { ok: true, status: 200, data, text: data === null ? "" : JSON.stringify(data) };
  }
  if (outcome.status === undefined) throw new Error(outcome.error);
  const data = outcome.body ?? null;
  return { ok: false, status: outcome.status, data, text: data === null ? "" : JSON.stringify(data) };
}

/**
 * The dialogs' cloud road through the launcher's cloud client (its base address, session
 * token, device header and secret). Each dialog holds its own time limits, so the wrapper's
 * retries are left to the launcher's own reads.
 */
export function cloudHttpPort(cloud: CloudClient): HttpPort {
  return async (path, request: HttpRequest = {}) => {
    const url = ownPath("cloud", path);
    const req: Parameters<CloudClient["request"]>[1] = {
      method: request.method ?? (request.body === undefined ? "GET" : "POST"),
      query: queryOf(url),
      limitMs: request.timeoutMs ?? DEFAULT_LIMIT_MS,
      retries: 0,
    };
    if (request.body !== undefined) req.body = request.body;
    if (request.bearer !== undefined) req.bearer = request.bearer;
    if (request.deviceSecret) req.deviceSecret = request.deviceSecret;
    return answerOf(await cloud.request(url.pathname, req));
  };
}

/** The dialogs' road to the local core through the launcher's core client (its local secret and token). */
export function coreHttpPort(core: CoreClient): HttpPort {
  return async (path, request: HttpRequest = {}) => {
    ownPath("core", path);
    const limit = request.timeoutMs ?? DEFAULT_LIMIT_MS;
    const method = request.method ?? (request.body === undefined ? "GET" : "POST");
    return answerOf(method === "GET" ? await core.get(path, limit) : await core.post(path, request.body, limit));
  };
}

const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const rec = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const orNull = (v: string): string | null => (v ? v : null);

function hostOf(app: LauncherApp, data: Json): Platform {
  const named = str(data.hostType).toUpperCase();
  if (isPlatform(named)) return named;
  return app.activeHost.value ?? app.platform.value;
}

/** A verified sign-in answer in the form the launcher's sign-in reads (the cloud nests it in `data`). */
function signinAnswer(answer: Json): Json {
  const inner = rec(answer.data);
  return Object.keys(inner).length ? { success: true, ...inner } : answer;
}

function alertIn(app: LauncherApp) {
  return (message: string) => { app.notice.value = { kind: "error", lines: [message] }; };
}

/** A verification to finish: the e-mail dialog, which signs in by itself once the code is right. */
function openVerification(app: LauncherApp, pending: PendingVerification): void {
  app.openDialog("verify-email", { ...pending });
}

/** The device id of a user who has just registered (the sign-in asks again; failures only cost time). */
async function resolveNewDevice(app: LauncherApp, userCode: string): Promise<unknown> {
  return withTimeLimit(app.ports.invoke("ensure_device_id_proxy", { userCode, deviceId: null }),
    DEVICE_LIMIT_MS, "ensure_device_id_proxy: no answer", app.ports.clock);
}

/** The manifesto's narration from the page's own media, the page language's voice when they do not play. */
export function launcherNarration(language: () => string): Narration {
  const player = new NarrationPlayer({
    language,
    fetch: (url) => fetch(url, { cache: "no-store" }),
    objectUrl: (bytes, type) => URL.createObjectURL(new Blob([bytes], { type })),
    revokeUrl: (url) => URL.revokeObjectURL(url),
    makeAudio: (src) => new Audio(src),
    now: () => Date.now(),
    speak: (text, lang) => {
      const synth = globalThis.speechSynthesis;
      if (!synth || typeof SpeechSynthesisUtterance === "undefined") return;
      const said = new SpeechSynthesisUtterance(text);
      said.lang = { tr: "tr-TR", en: "en-US", ru: "ru-RU", zh: "zh-CN" }[lang];
      synth.speak(said);
    },
    stopSpeaking: () => globalThis.speechSynthesis?.cancel(),
  });
  return { play: (slide) => player.play(slide), stop: () => player.stop(), view: player.view };
}

/** The dialogs as the launcher mounts them, on the given ports (and the manifesto's narration, when there is one). */
export function launcherDialogs(ports: DialogPorts, narration?: Narration): LauncherDialogs {
  const signinHooks = (app: LauncherApp) => ({
    onFillSignIn: (userCode: string, password: string) => app.fillSignin(userCode, password),
    onSubmitSignIn: () => void app.submitSignin(),
    onVerify: (pending: PendingVerification) => openVerification(app, pending),
  });
  const legalExtras = narration ? { narration } : {};

  return {
    register: ({ app, onClose }) => (
      <RegisterDialog ports={ports} onClose={onClose} {...signinHooks(app)}
        resolveDeviceId={(userCode) => resolveNewDevice(app, userCode)} random={app.ports.random} />
    ),

    "verify-email": ({ app, data, onClose }) => (
      <VerifyEmailDialog ports={ports} onClose={onClose}
        pending={{ userCode: str(data.userCode), email: str(data.email), password: str(data.password), token: orNull(str(data.token)) }}
        onFillSignIn={(u, p) => app.fillSignin(u, p)} onSubmitSignIn={() => void app.submitSignin()}
        onCancelled={() => {
          app.showSignin();
          document.querySelector<HTMLInputElement>('[data-testid="signin-password"]')?.focus();
        }} />
    ),

    legal: ({ app, data, onClose, onDone }) => {
      const answer = rec(data.answer);
      const user = rec(answer.user);
      const userCode = (str(user.user_code) || str(user.UserCode) || str(answer.userCode) || app.signin.value.user).trim().toUpperCase();
      return (
        <LegalDialog ports={ports} onClose={onClose} userCode={userCode}
          userName={str(user.user_name) || str(user.UserName) || str(answer.userName) || userCode}
          answer={answer} alert={alertIn(app)} {...legalExtras}
          onAccepted={(accepted) => onDone(accepted ? { answer: accepted } : undefined)}
          onDeclined={(message) => {
            app.signin.value = { ...app.signin.value, busy: false, label: "", error: message };
            app.showSignin();
          }} />
      );
    },

    manifesto: ({ app, onClose }) => (
      <LegalDialog ports={ports} onClose={onClose} manifestoOnly answer={null}
        userCode={app.userCode.value} userName={app.userName.value} alert={alertIn(app)} {...legalExtras}
        onAccepted={() => undefined}
        onDeclined={(message) => { app.notice.value = { kind: "warn", lines: [message] }; }} />
    ),

    "password-prompt": PasswordPromptOpened,

    "api-keys": ({ app, data, onClose }) => (
      <ApiKeysDialog ports={ports} onClose={onClose} {...signinHooks(app)}
        userCode={str(data.userCode) || app.userCode.value} authData={readAuthData(ports.session)}
        deviceId={orNull(app.deviceId.value)} platform={app.platform.value} lang={app.lang.value}
        onKeyState={(code, saved) => app.noteDialogKeyState(code, saved)}
        onDone={(user) => {
          if (!user) return;
          const screen = app.screen.value;
          if (screen === "control" || screen === "platform") {
            if (app.activeHost.value) app.platform.value = app.activeHost.value;
            return;
          }
          // Opened behind the password prompt: the verified sign-in goes on, without the legal gate.
          const verified = rec(data.answer);
          if (Object.keys(verified).length) void app.completeSignin(signinAnswer(verified));
        }} />
    ),

    "remote-setup": ({ app, data, onClose, onDone }) => (
      <RemoteSetupDialog ports={ports} onClose={onClose}
        userCode={str(data.userCode) || app.userCode.value} deviceId={orNull(str(data.deviceId) || app.deviceId.value)}
        ensureDeviceId={async () => (await app.ensureDeviceId()) ?? null}
        language={app.lang.value} isPaper={app.isPaper.value}
        onContinue={() => {
          app.platform.value = "VDS";
          onDone();
        }} />
    ),

    "service-switch": ({ app, data, onClose, onDone }) => {
      const from = str(data.from).toUpperCase();
      const to = str(data.to).toUpperCase();
      return (
        <ServiceSwitchDialog ports={ports} onClose={onClose}
          from={isPlatform(from) ? from : "LOCAL"} to={isPlatform(to) ? to : app.platform.value}
          userCode={orNull(str(data.userCode) || app.userCode.value)} deviceId={orNull(str(data.deviceId) || app.deviceId.value)}
          onSelectPlatform={(p) => app.choosePlatform(p)}
          onStartup={(p) => {
            app.choosePlatform(p);
            onDone();
          }}
          onOpenRemoteSetup={() => app.openDialog("remote-setup",
            { userCode: app.userCode.value, deviceId: app.deviceId.value }, () => void app.runStartup())}
          onComingSoon={() => { app.platformView.value = { ...app.platformView.value, notice: "coming-soon" }; }}
          onLocalStopping={() => {
            app.coreRunning.value = false;
            app.activeHost.value = undefined;
          }}
          alert={alertIn(app)} />
      );
    },

    "open-positions": OpenPositionsOpened,

    "remote-stop": ({ app, data, onClose }) => (
      <RemoteStopDialog ports={ports} onClose={onClose}
        userCode={str(data.userCode) || app.userCode.value} deviceId={orNull(str(data.deviceId) || app.deviceId.value)}
        lang={app.lang.value}
        onServiceStopped={() => {
          app.bot.value = "PAUSED";
          app.coreRunning.value = false;
        }}
        lockControls={(locked) => (locked ? app.lockControls(t("stoppingService"), t("pleaseWait")) : app.unlockControls())} />
    ),

    uninstall: ({ app, data, onClose }) => (
      <SafeUninstallDialog onClose={onClose}
        userCode={orNull(str(data.userCode) || app.userCode.value)} deviceId={orNull(str(data.deviceId) || app.deviceId.value)}
        fromNsisPreflight={data.fromNsisPreflight === true} />
    ),
  };

  /**
   * The account dialog from the sign-in screen opens only for someone who knows the account's
   * password: an 8-digit password already in the form is checked at once, else the prompt asks.
   */
  function PasswordPromptOpened({ app, data, onClose }: LauncherDialogProps) {
    const userCode = str(data.userCode);
    const typed = str(data.password);
    const [asking, setAsking] = useState(() => !(userCode && passwordAutoSubmits("", typed)));
    const verified = (answer: Json, code: string, password: string) => {
      app.fillSignin(code, password);
      app.openDialog("api-keys", { userCode: code, answer });
    };
    useEffect(() => {
      if (asking) return undefined;
      let live = true;
      void verifyPassword(ports, userCode, typed).then((outcome) => {
        if (!live) return;
        if (!outcome.ok) {
          setAsking(true);
          return;
        }
        keepSessionSignIn(ports, userCode, outcome.answer);
        verified(outcome.answer, userCode, typed);
      });
      return () => { live = false; };
    }, []);
    if (!asking) return null;
    return (
      <PasswordPromptDialog ports={ports} onClose={onClose} userCode={userCode} rememberMe={data.rememberMe === true}
        onVerified={verified} />
    );
  }

  /** The open-position warning: the positions the launcher found, in the dialog's form. */
  function OpenPositionsOpened({ app, data, onClose, onDone }: LauncherDialogProps) {
    const positions = Array.isArray(data.positions) ? (data.positions as OpenPosition[]) : [];
    // Nothing left to warn about (closed meanwhile): the pause or stop goes on.
    useEffect(() => { if (positions.length === 0) onDone(); }, []);
    if (positions.length === 0) return null;
    return (
      <OpenPositionsDialog ports={ports} onClose={onClose} action={data.reason === "pause" ? "pause" : "stop"}
        positions={positions} host={hostOf(app, data)} userCode={str(data.userCode) || app.userCode.value}
        deviceId={orNull(app.deviceId.value)} onProceed={() => onDone()} />
    );
  }
}
