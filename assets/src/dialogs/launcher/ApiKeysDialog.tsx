// "User Credentials and Binance Futures API Key Settings": the account record, the exchange keys
// (kept sealed by the program; the page only learns whether they exist) and paper mode.
import { useEffect, useRef, useState } from "preact/hooks";
import { bridgePresent, errorText, listen } from "../../bridge";
import { Button, Dialog, Field, Notice } from "../../ui";
import {
  dropSessionSignIn, makeUserCurrent, paperModeOn, patchAuthData, SESSION_REFRESH_TOKEN,
  SESSION_TOKEN, applyPaperMode, storeKeyFlag,
} from "./account";
import type { PendingVerification } from "./RegisterDialog";
import {
  commandLanguage, EMAIL_PATTERN, invokeWithin, jsonValue, PIN_PATTERN, record, textOf, truthy, tryInvokeWithin,
  USER_CODE_PATTERN, withLimit, type LauncherPorts, type Platform,
} from "./shared";
import { t, type DialogText } from "./texts";
import "./dialogs.css";

export const CLOSE_AFTER_SAVE_MS = 1200;
export const SIGN_IN_AFTER_RECORD_MS = 1000;
export const REDRAW_AFTER_EDIT_MS = 1500;
const SHORT_MS = 6000;
const LONG_MS = 10000;
const CLOUD_LIMIT_MS = 15000;
const CORE_LIMIT_MS = 5000;
const SECRET_PLACEHOLDER = "•".repeat(32);

export interface ApiKeysProps {
  onClose: () => void;
  ports: LauncherPorts;
  /** The signed-in (or just verified) user; empty for a new record. */
  userCode: string;
  /** The sign-in answer or the session's auth data. */
  authData: Record<string, unknown> | null;
  deviceId: string | null;
  platform: Platform;
  lang: string;
  onFillSignIn: (userCode: string, password: string) => void;
  onSubmitSignIn: () => void;
  onVerify: (pending: PendingVerification) => void;
  /** The keys this dialog found or saved for a user (the launcher reads the key flag from it too). */
  onKeyState?: (userCode: string, saved: boolean) => void;
  /** The dialog closed: the launcher moves on for a known user (null: stays on the sign-in screen). */
  onDone: (user: { userCode: string; userName: string } | null) => void;
}

interface Flash {
  kind: "ok" | "error";
  text: string;
}

function pick(source: Record<string, unknown>, ...keys: string[]): string | undefined {
  for (const key of keys) {
    const value = textOf(source[key]);
    if (value) return value;
  }
  return undefined;
}

function keyFlagOf(source: Record<string, unknown>): boolean | undefined {
  for (const key of ["isApiKey", "IsApiKey", "is_api_key", "hasApiKey"]) {
    if (key in source) return truthy(source[key]);
  }
  return undefined;
}

export function ApiKeysDialog(props: ApiKeysProps) {
  const { ports, deviceId } = props;
  const [tab, setTab] = useState<"form" | "terminal">("form");
  const [userCode, setUserCode] = useState(props.userCode.toUpperCase());
  const [userName, setUserName] = useState("");
  const [email, setEmail] = useState("");
  const [refCode, setRefCode] = useState("");
  const [password, setPassword] = useState("");
  const [currentPassword, setCurrentPassword] = useState("");
  const [exists, setExists] = useState(false);
  const [hasKeys, setHasKeys] = useState(false);
  // Read by the delayed close, which must see the keys saved just before it.
  const hasKeysRef = useRef(false);
  const [paper, setPaper] = useState(true);
  const [apiKey, setApiKey] = useState("");
  const [secretKey, setSecretKey] = useState("");
  const [secretMasked, setSecretMasked] = useState("");
  const [busy, setBusy] = useState(false);
  const [taken, setTaken] = useState({ UserName: false, Email: false });
  const [recordFlash, setRecordFlash] = useState<Flash | null>(null);
  const [keyFlash, setKeyFlash] = useState<Flash | null>(null);
  const [fieldFlash, setFieldFlash] = useState<Record<string, string>>({});
  const [currentWrong, setCurrentWrong] = useState(false);
  const [script, setScript] = useState<{ path?: string; error?: string; busy?: boolean; saved?: boolean }>({});
  const pendingVerification = useRef<PendingVerification | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const alive = useRef(true);
  const currentRef = useRef<HTMLInputElement>(null);
  const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(() => alive.current && fn(), ms));
  const flashRecord = (f: Flash, ms?: number) => {
    setRecordFlash(f);
    if (ms) later(() => setRecordFlash((now) => (now === f ? null : now)), ms);
  };
  const flashKeys = (f: Flash, ms?: number) => {
    setKeyFlash(f);
    if (ms) later(() => setKeyFlash((now) => (now === f ? null : now)), ms);
  };
  const flashField = (field: string, text: string, ms: number) => {
    setFieldFlash((f) => ({ ...f, [field]: text }));
    later(() => setFieldFlash((f) => (f[field] === text ? { ...f, [field]: "" } : f)), ms);
  };

  const loadKeys = async (code: string) => {
    const loaded = await tryInvokeWithin("load_user_api_credentials", { userCode: code });
    if (!loaded.ok || !alive.current) return;
    const creds = record(jsonValue(loaded.value));
    const key = textOf(creds.apiKey) ?? "";
    const saved = Boolean(key) || truthy(creds.hasSecretKey) || Boolean(textOf(creds.secretKey));
    setApiKey(key);
    setSecretMasked(textOf(creds.secretKeyMasked) ?? (saved ? SECRET_PLACEHOLDER : ""));
    if (saved) applyKeyFlag(code, true);
  };

  const applyKeyFlag = (code: string, saved: boolean) => {
    hasKeysRef.current = saved;
    setHasKeys(saved);
    setPaper(!saved);
    storeKeyFlag(ports.local, ports.session, code, saved);
    applyPaperMode(ports.local, !saved, code, deviceId);
    props.onKeyState?.(code, saved);
  };

  useEffect(() => {
    const code = props.userCode.toUpperCase();
    const start = async () => {
      const answer = props.authData ?? {};
      const user = { ...record(record(answer).data), ...record(record(answer).user), ...record(answer) };
      let name = pick(user, "userName", "UserName", "user_name");
      let mail = pick(user, "email", "Email");
      let keyFlag = keyFlagOf(user);
      let found = Boolean(code && (name || mail));
      if (code) {
        const info = await tryInvokeWithin("get_user_info_from_database", { userCode: code });
        if (info.ok && info.value) {
          const row = record(jsonValue(info.value));
          name = name ?? pick(row, "userName", "UserName");
          mail = mail ?? pick(row, "email", "Email");
          keyFlag = keyFlag ?? keyFlagOf(row);
          found = found || Boolean(pick(row, "userCode", "UserCode"));
        }
        if (!name || !mail) {
          try {
            const reply = await ports.cloud(`/api/user?op=info&userCode=${encodeURIComponent(code)}`, { timeoutMs: CLOUD_LIMIT_MS });
            const row = { ...record(record(reply.data).data), ...record(reply.data) };
            if (reply.ok) {
              name = name ?? pick(row, "UserName", "userName");
              mail = mail ?? pick(row, "Email", "email");
              keyFlag = keyFlag ?? keyFlagOf(row);
              found = found || Boolean(pick(row, "UserCode", "userCode"));
            }
          } catch {
            // The local record is enough to edit; the cloud fills gaps only.
          }
        }
      }
      if (!alive.current) return;
      setUserName(name ?? "");
      setEmail(mail ?? "");
      setExists(found);
      if (code) applyKeyFlag(code, keyFlag === true);
      if (code) await loadKeys(code);
    };
    void start();
    let stop: (() => void) | null = null;
    listen<{ userCode?: string }>("credentials-saved-from-terminal", (payload) => {
      const code = (textOf(record(payload).userCode) ?? props.userCode).toUpperCase();
      setSecretMasked(SECRET_PLACEHOLDER);
      applyKeyFlag(code, true);
      setScript((s) => ({ ...s, saved: true }));
      void loadKeys(code);
    }).then((unlisten) => {
      if (alive.current) stop = unlisten;
      else unlisten();
    }, () => undefined);
    return () => {
      alive.current = false;
      timers.current.forEach(clearTimeout);
      stop?.();
    };
  }, []);

  const close = () => {
    if (pendingVerification.current) {
      dropSessionSignIn(ports.session);
      const pending = pendingVerification.current;
      props.onClose();
      props.onVerify(pending);
      return;
    }
    // A user without keys trades on paper only.
    if (!hasKeysRef.current && userCode) applyPaperMode(ports.local, true, userCode, deviceId);
    props.onClose();
    props.onDone(userCode ? { userCode, userName } : null);
  };

  const checkUnique = async (field: "UserName" | "Email", value: string) => {
    if (exists || !value.trim()) return;
    const asked = await tryInvokeWithin<boolean>("check_field_unique_in_database", { field, value: value.trim() });
    if (!asked.ok) return;
    const unique = asked.value === true || truthy(jsonValue(asked.value));
    setTaken((v) => ({ ...v, [field]: !unique }));
    if (!unique) {
      flashField(field, t("keys.inUse", { field: field === "UserName" ? t("keys.fieldUserName") : t("keys.fieldEmail") }), LONG_MS);
    }
  };

  const checkRef = async () => {
    const code = refCode.trim().toUpperCase();
    if (exists || !code) return;
    const reject = (key: DialogText, ms: number) => {
      setRefCode("");
      flashField("ref", t(key), ms);
    };
    if (code === userCode) return reject("keys.refOwn", LONG_MS);
    if (!USER_CODE_PATTERN.test(code)) return reject("keys.refInvalid", SHORT_MS);
    const asked = await tryInvokeWithin("check_ref_kod_exists", { refKod: code });
    if (asked.ok && !(asked.value === true || truthy(jsonValue(asked.value)))) reject("keys.refUnknown", LONG_MS);
  };

  const saveRecord = async () => {
    if (taken.UserName || taken.Email) return flashRecord({ kind: "error", text: t("keys.fixDuplicates") }, LONG_MS);
    if (!userCode || !userName.trim() || !password || !email.trim()) return flashRecord({ kind: "error", text: t("keys.allRequired") }, LONG_MS);
    if (!USER_CODE_PATTERN.test(userCode)) return flashRecord({ kind: "error", text: t("keys.badUserCode") }, LONG_MS);
    if (userName.trim().length < 5 || userName.trim().length > 10) return flashRecord({ kind: "error", text: t("keys.badUserName") }, LONG_MS);
    if (!PIN_PATTERN.test(password)) return flashRecord({ kind: "error", text: t("keys.badPassword") }, LONG_MS);
    if (!EMAIL_PATTERN.test(email.trim())) return flashRecord({ kind: "error", text: t("keys.badEmail") }, LONG_MS);
    setBusy(true);
    try {
      const machineId = await invokeWithin("get_machine_id");
      await invokeWithin("save_user_info_to_database", {
        userCode, userName: userName.trim(), password, email: email.trim(), machineId: String(machineId ?? ""),
        refKod: refCode.trim().toUpperCase() || null, version: null, ipAddress: null,
      });
    } catch (reason) {
      setBusy(false);
      return flashRecord({ kind: "error", text: `${t("keys.saveError")}${errorText(reason)}` }, LONG_MS);
    }
    setExists(true);
    makeUserCurrent(ports.local, ports.session, userCode, userName.trim());
    flashRecord({ kind: "ok", text: t("keys.recordSaved") });
    props.onFillSignIn(userCode, password);
    later(() => {
      props.onClose();
      props.onSubmitSignIn();
    }, SIGN_IN_AFTER_RECORD_MS);
  };

  const editFailure = (text: string) => {
    if (/INVALID_CURRENT_PASSWORD/.test(text)) {
      setCurrentWrong(true);
      currentRef.current?.focus();
      return t("keys.currentWrong");
    }
    if (/CURRENT_PASSWORD_REQUIRED/.test(text)) return t("keys.currentRequired");
    if (/ACCOUNT_LOCKED|TOO_MANY_UPDATES/.test(text)) return t("keys.locked");
    return `${t("keys.saveError")}${text}`;
  };

  /** The program could not update the record: the cloud checks the password and updates it. */
  const editThroughCloud = async (body: Record<string, unknown>): Promise<Record<string, unknown>> => {
    const check = await ports.cloud("/api/user?op=login", {
      method: "POST", body: { userCode, password: currentPassword, validateOnly: true }, timeoutMs: CLOUD_LIMIT_MS,
    });
    if (check.status === 429) throw new Error("ACCOUNT_LOCKED");
    if (!check.ok || record(check.data).isValid !== true) throw new Error("INVALID_CURRENT_PASSWORD");
    const reply = await ports.cloud(`/api/user?op=update&userCode=${encodeURIComponent(userCode)}`, {
      method: "POST", body, bearer: ports.session.getItem(SESSION_TOKEN), timeoutMs: CLOUD_LIMIT_MS,
    });
    const data = record(reply.data);
    if (!reply.ok) {
      throw new Error(`${textOf(data.code) ?? textOf(data.error) ?? ""}: ${textOf(data.message) ?? String(reply.status)}`);
    }
    return data;
  };

  const editRecord = async () => {
    setCurrentWrong(false);
    if (!userName.trim() || !email.trim()) return flashRecord({ kind: "error", text: t("keys.emailRequired") }, LONG_MS);
    if (!PIN_PATTERN.test(currentPassword)) return flashRecord({ kind: "error", text: t("keys.currentRequired") }, LONG_MS);
    if (password && !PIN_PATTERN.test(password)) return flashRecord({ kind: "error", text: t("keys.badPassword") }, LONG_MS);
    setBusy(true);
    const body: Record<string, unknown> = { userCode, email: email.trim(), currentPassword };
    if (password) body.password = password;
    let answer: Record<string, unknown>;
    try {
      const updated = await tryInvokeWithin("update_user_email_password_in_database", {
        userCode, email: email.trim(), password: password || null, currentPassword,
      });
      if (updated.ok) {
        answer = record(jsonValue(updated.value));
      } else if (/INVALID_CURRENT_PASSWORD|CURRENT_PASSWORD_REQUIRED|ACCOUNT_LOCKED|TOO_MANY_UPDATES/.test(updated.error)) {
        throw new Error(updated.error);
      } else {
        answer = await editThroughCloud(body);
      }
    } catch (reason) {
      setBusy(false);
      return flashRecord({ kind: "error", text: editFailure(errorText(reason)) }, LONG_MS);
    }
    setBusy(false);
    const token = textOf(answer.accessToken) ?? textOf(answer.token);
    const refresh = textOf(answer.refreshToken);
    if (token) ports.session.setItem(SESSION_TOKEN, token);
    if (refresh) ports.session.setItem(SESSION_REFRESH_TOKEN, refresh);
    if (password) props.onFillSignIn(userCode, password);
    patchAuthData(ports.session, (data) => {
      data.email = email.trim();
      if (token) data.token = data.access_token = token;
    });
    if (truthy(answer.requiresEmailVerification)) {
      pendingVerification.current = {
        userCode, email: email.trim(), password: password || currentPassword,
        token: textOf(answer.verificationToken) ?? token ?? null,
      };
      dropSessionSignIn(ports.session);
    }
    setPassword("");
    setCurrentPassword("");
    flashRecord({ kind: "ok", text: t("keys.updated") }, REDRAW_AFTER_EDIT_MS);
  };

  const pushPaper = (balance: string) => {
    if (!deviceId) return Promise.resolve();
    const n = Number(balance);
    return ports.cloud(`/api/sync?op=push&deviceId=${encodeURIComponent(deviceId)}&userCode=${encodeURIComponent(userCode)}`, {
      method: "POST", timeoutMs: CLOUD_LIMIT_MS,
      body: {
        userCode, status: "online", isPaperTrading: true, balance: n,
        miniState: { totalBalance: n, futuresMarginBalance: n, isPaperTrading: true, paperTradingMode: true },
        lastSeen: ports.now(),
      },
    }).catch(() => undefined);
  };

  const coreCommand = (body: Record<string, unknown>) =>
    withLimit(ports.core("/api/command", { method: "POST", body, timeoutMs: CORE_LIMIT_MS }), CORE_LIMIT_MS);

  const sendAssets = async () => {
    const assets = ports.local.getItem(`user_active_assets_${userCode}`);
    if (!assets) return;
    await withLimit(ports.core("/api/assets", { method: "POST", body: JSON.parse(assets), timeoutMs: CORE_LIMIT_MS }), CORE_LIMIT_MS);
  };

  const startPaperService = () => invokeWithin("start_local_service", {
    userCode, deviceId: deviceId ?? "", isPaper: true, language: commandLanguage(props.lang),
  }, 60_000);

  const activatePaper = async () => {
    if (hasKeys) return flashKeys({ kind: "error", text: t("keys.paperWithKeys") }, SHORT_MS);
    if (paperModeOn(ports.local)) {
      if (await ports.confirm(t("keys.restartConfirm"))) await restartPaper();
      return;
    }
    setBusy(true);
    try {
      applyPaperMode(ports.local, true, userCode, deviceId);
      const balance = ports.local.getItem("paper_trading_balance") || "1000";
      ports.local.setItem("header_total_balance", balance);
      await coreCommand({ cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true } }).catch(() => undefined);
      await sendAssets().catch(() => undefined);
      await startPaperService();
      await pushPaper(balance);
    } catch (reason) {
      setBusy(false);
      return flashKeys({ kind: "error", text: `${t("keys.errorPrefix")}${errorText(reason)}` }, LONG_MS);
    }
    flashKeys({ kind: "ok", text: t("keys.paperActivated") });
    later(close, CLOSE_AFTER_SAVE_MS);
  };

  const restartPaper = async () => {
    setBusy(true);
    try {
      applyPaperMode(ports.local, true, userCode, deviceId);
      ports.local.setItem("paper_trading_balance", "1000");
      ports.local.setItem("header_total_balance", "1000");
      for (const key of ["tooltip_cached_data", "tooltip_cached_data_futures", "tooltip_cached_data_paper"]) {
        ports.local.removeItem(key);
      }
      await coreCommand({ cmd: "RESET_PAPER_TRADING" });
      await coreCommand({ cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true } });
      await sendAssets().catch(() => undefined);
      await startPaperService();
      await pushPaper("1000");
    } catch (reason) {
      setBusy(false);
      return flashKeys({ kind: "error", text: `${t("keys.paperResetFailed")}${errorText(reason)}` }, LONG_MS);
    }
    flashKeys({ kind: "ok", text: t("keys.paperReset") });
    later(close, CLOSE_AFTER_SAVE_MS);
  };

  const saveKeys = async () => {
    if (!exists) return flashKeys({ kind: "error", text: t("keys.saveRecordFirst") }, LONG_MS);
    const key = apiKey.trim();
    const secret = secretKey.trim();
    if (!key && !secret) return flashKeys({ kind: "error", text: t("keys.enterKeysOrPaper") }, LONG_MS);
    if (!key || !secret) return flashKeys({ kind: "error", text: t("keys.bothRequired") }, LONG_MS);
    setBusy(true);
    try {
      if (bridgePresent()) {
        await invokeWithin("save_user_api_credentials", { userCode, apiKey: key, secretKey: secret, deviceId: deviceId ?? undefined });
        await invokeWithin("update_user_api_key_status_in_database", { userCode, hasApiKey: true });
      } else {
        const reply = await ports.cloud(`/api/user?op=update-status&userCode=${encodeURIComponent(userCode)}`, {
          method: "POST", body: { userCode, hasApiKey: true }, timeoutMs: CLOUD_LIMIT_MS,
        });
        if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
      }
    } catch (reason) {
      setBusy(false);
      return flashKeys({ kind: "error", text: `${t("keys.errorPrefix")}${errorText(reason)}` }, LONG_MS);
    }
    applyKeyFlag(userCode, true);
    // The secret never stays in the page once the program has it.
    setSecretKey("");
    setSecretMasked(SECRET_PLACEHOLDER);
    flashKeys({ kind: "ok", text: t("keys.saved") });
    later(close, CLOSE_AFTER_SAVE_MS);
  };

  const deleteKeys = async () => {
    if (!(await ports.confirm(t("keys.deleteConfirm")))) return;
    setBusy(true);
    try {
      await invokeWithin("delete_user_api_credentials", { userCode });
      await invokeWithin("update_user_api_key_status_in_database", { userCode, hasApiKey: false });
      await ports.cloud(`/api/user?op=update-status&userCode=${encodeURIComponent(userCode)}`, {
        method: "POST", body: { userCode, hasApiKey: false }, timeoutMs: CLOUD_LIMIT_MS,
      }).catch(() => undefined);
      applyKeyFlag(userCode, false);
      setApiKey("");
      setSecretKey("");
      setSecretMasked("");
      if ((props.platform === "VDS" || props.platform === "PI") && deviceId && deviceId.length === 6) {
        const secret = ports.session.getItem(`quorvel_device_secret_${deviceId}`) ?? ports.session.getItem("quorvel_device_secret");
        await ports.cloud(`/api/sync?op=command&userCode=${encodeURIComponent(userCode)}&deviceId=${encodeURIComponent(deviceId)}`, {
          method: "POST", deviceSecret: secret, timeoutMs: CLOUD_LIMIT_MS,
          body: { cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true, clearCredentials: true }, timestamp: ports.now() },
        }).catch(() => undefined);
      }
    } catch (reason) {
      setBusy(false);
      return flashKeys({ kind: "error", text: `${t("keys.deleteFailed")}${errorText(reason)}` }, LONG_MS);
    }
    setBusy(false);
    flashKeys({ kind: "ok", text: t("keys.deleted") });
  };

  const togglePaper = (on: boolean) => {
    if (on && hasKeys) return flashKeys({ kind: "error", text: t("keys.paperRefused") }, SHORT_MS);
    setPaper(on);
  };

  const makeScript = async () => {
    if (!userCode) return setScript({ error: t("keys.scriptNoUser") });
    setScript({ busy: true });
    try {
      const path = await invokeWithin<string>("generate_api_keys_script", { userCode, language: commandLanguage(props.lang) });
      setScript({ path: String(path) });
    } catch (reason) {
      setScript({ error: `${t("keys.scriptFailed")} ${errorText(reason)}` });
    }
  };

  const paperOn = paperModeOn(ports.local);
  const keyButton = busy ? t("keys.saving") : !paper ? t("keys.save") : paperOn ? t("keys.restartPaper") : t("keys.activatePaper");
  const input = (set: (v: string) => void) => (e: Event) => set((e.currentTarget as HTMLInputElement).value);
  return (
    <div data-testid="dialog-api-keys">
      <Dialog title={t("keys.title")} wide onClose={busy ? undefined : close} locked={busy}>
        <div class="qd-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "form"} data-testid="keys-tab-form" onClick={() => setTab("form")}>
            {t("keys.tabForm")}
          </button>
          <button type="button" role="tab" aria-selected={tab === "terminal"} data-testid="keys-tab-terminal" onClick={() => setTab("terminal")}>
            {t("keys.tabTerminal")}
          </button>
        </div>
        {tab === "form" ? (
          <div>
            <h3 class="qd-subhead">{t("keys.recordHead")}</h3>
            <div class="qd-grid">
              <Field label={t("register.userCode")}>
                <input data-testid="keys-user-code" class="num" value={userCode} readOnly={exists || Boolean(props.userCode)}
                  onInput={input((v) => setUserCode(v.toUpperCase()))} />
              </Field>
              <Field label={t("register.userName")} error={fieldFlash.UserName}>
                <input data-testid="keys-user-name" value={userName} readOnly={exists} maxLength={10}
                  onInput={input((v) => { setUserName(v); setTaken((x) => ({ ...x, UserName: false })); })}
                  onBlur={() => void checkUnique("UserName", userName)} />
              </Field>
            </div>
            <Field label={t("register.email")} error={fieldFlash.Email}>
              <input type="email" data-testid="keys-email" value={email}
                onInput={input((v) => { setEmail(v); setTaken((x) => ({ ...x, Email: false })); })}
                onBlur={() => void checkUnique("Email", email)} />
            </Field>
            {!exists && (
              <Field label={t("register.refCode")} error={fieldFlash.ref}>
                <input data-testid="keys-ref" value={refCode} onInput={input((v) => setRefCode(v.toUpperCase()))}
                  onBlur={() => void checkRef()} />
              </Field>
            )}
            <div class="qd-grid">
              <Field label={exists ? t("keys.newPassword") : t("register.password")}>
                <input type="password" data-testid="keys-password" value={password} inputMode="numeric" maxLength={8}
                  autoComplete="new-password" onInput={input(setPassword)} />
              </Field>
              <Field label={t("keys.currentPassword")} error={currentWrong ? t("keys.currentWrong") : undefined}>
                <input type="password" data-testid="keys-current-password" ref={currentRef} value={currentPassword}
                  disabled={!exists} inputMode="numeric" maxLength={8} autoComplete="current-password" onInput={input(setCurrentPassword)} />
              </Field>
            </div>
            {recordFlash && <div class={recordFlash.kind === "ok" ? "qd-ok" : "qd-error"} data-testid="keys-record-message">{recordFlash.text}</div>}
            <div class="qd-actions">
              <Button kind="primary" disabled={busy} data-testid="keys-record-save" onClick={() => void (exists ? editRecord() : saveRecord())}>
                {exists ? t("keys.edit") : t("keys.save")}
              </Button>
            </div>

            <h3 class="qd-subhead">{t("keys.keysHead")}</h3>
            <label class="qd-check">
              <input type="checkbox" data-testid="keys-paper" checked={paper} disabled={hasKeys || busy}
                onChange={(e) => togglePaper((e.currentTarget as HTMLInputElement).checked)} />
              <span>{t("keys.paperSwitch")}</span>
            </label>
            {hasKeys && <div class="qd-hint" data-testid="keys-paper-hint">{t("keys.paperDisabledHint")}</div>}
            {!paper && (
              <div>
                <Field label={t("keys.apiKey")}>
                  <input data-testid="keys-api-key" value={apiKey} autoComplete="off" spellcheck={false} onInput={input(setApiKey)} />
                </Field>
                <Field label={t("keys.secretKey")}>
                  <input type="password" data-testid="keys-secret-key" value={secretKey} placeholder={secretMasked}
                    autoComplete="off" spellcheck={false} onInput={input(setSecretKey)} />
                </Field>
              </div>
            )}
            {keyFlash && <div class={keyFlash.kind === "ok" ? "qd-ok" : "qd-error"} data-testid="keys-message">{keyFlash.text}</div>}
            <div class="qd-actions">
              {hasKeys && (
                <Button kind="danger" disabled={busy} data-testid="keys-delete" onClick={() => void deleteKeys()}>{t("keys.delete")}</Button>
              )}
              <Button kind="primary" disabled={busy} data-testid="keys-save" onClick={() => void (paper ? activatePaper() : saveKeys())}>
                {keyButton}
              </Button>
            </div>
          </div>
        ) : (
          <div data-testid="keys-terminal">
            <p class="qd-text">{t("keys.terminalIntro")}</p>
            <div class="qd-actions">
              <Button kind="primary" busy={script.busy} data-testid="keys-script" onClick={() => void makeScript()}>{t("keys.makeScript")}</Button>
            </div>
            {script.busy && <div class="qd-hint">{t("keys.scriptMaking")}</div>}
            {script.error && <Notice kind="error"><span data-testid="keys-script-error">{script.error}</span></Notice>}
            {script.path && !script.saved && (
              <Notice kind="info">
                <strong>{t("keys.scriptMade")}</strong>
                <div class="qd-path" data-testid="keys-script-path">{script.path}</div>
                <div>{t("keys.scriptSteps")}</div>
                <div class="qd-hint">{t("keys.scriptWaiting")}</div>
              </Notice>
            )}
            {script.saved && (
              <Notice kind="ok">
                <strong data-testid="keys-terminal-saved">{t("keys.terminalSaved")}</strong>
                <div>{t("keys.terminalVault")}</div>
              </Notice>
            )}
          </div>
        )}
        <div class="qd-actions qd-foot">
          <Button kind="ghost" disabled={busy} data-testid="keys-close" onClick={close}>{t("common.close")}</Button>
        </div>
      </Dialog>
    </div>
  );
}

