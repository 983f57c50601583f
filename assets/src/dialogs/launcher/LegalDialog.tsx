// The agreements a user accepts once before the first sign-in completes: three documents read
// to the end and ticked, then the manifesto. Only an acceptance is ever written to the account.
import type { Signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import type { NarrationView } from "../../narration";
import { Button, Dialog } from "../../ui";
import { patchAuthData, SESSION_TOKEN } from "./account";
import {
  record, textOf, tryInvokeWithin, type LauncherPorts,
} from "./shared";
import { t, type DialogText } from "./texts";
import "./dialogs.css";

export const MANIFESTO_SLIDES = 12;
const SAVE_LIMIT_MS = 15000;

export interface Narration {
  /** Starts the narration at a slide (1-based). */
  play: (slide: number) => void;
  stop: () => void;
  /** What plays now (the slide, its video, subtitle and progress), when the player tells. */
  view?: Signal<NarrationView>;
}

/** The playing slide: its video, its subtitle line and how far the recording got. */
function NarrationStage({ view }: { view: Signal<NarrationView> }) {
  const v = view.value;
  const video = useRef<HTMLVideoElement>(null);
  // The slide's video starts with its recording (it carries no sound of its own).
  useEffect(() => {
    if (v.videoUrl) video.current?.play().catch(() => undefined);
  }, [v.videoUrl]);
  if (!v.slide) return null;
  return (
    <div class="qd-narration" data-testid="narration" data-slide={v.slide} data-state={v.state} data-time={v.time.toFixed(2)}>
      {v.videoUrl && (
        <video ref={video} class="qd-narration-video" data-testid="narration-video" src={v.videoUrl} muted playsInline
          onTimeUpdate={(e) => e.currentTarget.setAttribute("data-time", e.currentTarget.currentTime.toFixed(2))}
          onEnded={(e) => e.currentTarget.setAttribute("data-ended", "true")} />
      )}
      {(v.badge || v.title) && <div class="qd-subhead">{[v.badge, v.title].filter(Boolean).join(" · ")}</div>}
      <p class="qd-text" data-testid="narration-subtitle" aria-live="polite">{v.subtitle}</p>
    </div>
  );
}

export interface LegalProps {
  onClose: () => void;
  ports: LauncherPorts;
  userCode: string;
  userName: string;
  /** The sign-in answer waiting for the agreements; null when the manifesto is shown alone. */
  answer: Record<string, unknown> | null;
  /** The manifesto alone (its buttons on the screens): accepting only closes. */
  manifestoOnly?: boolean;
  /** The sign-in continues once the agreements are saved. */
  onAccepted: (answer: Record<string, unknown> | null) => void;
  /** Declined: the sign-in screen shows this line; nothing is written to the account. */
  onDeclined: (message: string) => void;
  narration?: Narration;
  alert: (message: string) => void;
}

const DOCS: Array<{ title: DialogText; heading: DialogText; body: DialogText; check: DialogText; accept: DialogText }> = [
  { title: "legal.step1", heading: "legal.step1Heading", body: "legal.step1Body", check: "legal.step1Check", accept: "legal.step1Accept" },
  { title: "legal.step2", heading: "legal.step2Heading", body: "legal.step2Body", check: "legal.step2Check", accept: "legal.step2Accept" },
  { title: "legal.step3", heading: "legal.step3Heading", body: "legal.step3Body", check: "legal.step3Check", accept: "legal.step3Accept" },
];

/** A text counts as read when it has no scroll bar or its end is at most 25 px away. */
export function scrolledToEnd(box: { scrollHeight: number; clientHeight: number; scrollTop: number }): boolean {
  const overflow = box.scrollHeight - box.clientHeight;
  if (overflow <= 10) return true;
  return overflow - box.scrollTop <= 25;
}

function tokenOf(answer: Record<string, unknown> | null): string | null {
  if (!answer) return null;
  const data = record(answer.data);
  return textOf(answer.accessToken) ?? textOf(answer.access_token) ?? textOf(answer.token)
    ?? textOf(data.accessToken) ?? textOf(data.token) ?? null;
}

export function LegalDialog(props: LegalProps) {
  const { ports } = props;
  const [step, setStep] = useState(props.manifestoOnly ? 4 : 1);
  const [ticked, setTicked] = useState([false, false, false]);
  const [read, setRead] = useState([false, false, false]);
  const [saving, setSaving] = useState(false);
  const doc = useRef<HTMLDivElement>(null);

  const checkRead = () => {
    const box = doc.current;
    if (!box || step > 3) return;
    if (scrolledToEnd(box)) setRead((r) => r.map((v, i) => (i === step - 1 ? true : v)));
  };
  // A short text is read as soon as it shows.
  useEffect(checkRead, [step]);

  const decline = () => {
    props.narration?.stop();
    props.onClose();
    props.onDeclined(step === 4 ? t("legal.declinedManifesto") : t("legal.declinedDocs"));
  };

  const saveConsent = async () => {
    const { userCode } = props;
    const answer = props.answer;
    const token = tokenOf(answer);
    const asked = await tryInvokeWithin("update_user_is_allowed_in_database", { userCode, isAllowed: true, accessToken: token });
    if (asked.ok) return;
    const bearer = token ?? ports.session.getItem(SESSION_TOKEN);
    const reply = await ports.cloud(`/api/user?op=update-status&userCode=${encodeURIComponent(userCode)}`, {
      method: "POST", body: { userCode, UserCode: userCode, isAllowed: true }, bearer, timeoutMs: SAVE_LIMIT_MS,
    });
    if (!reply.ok) throw new Error(reply.text ? `HTTP ${reply.status}: ${reply.text}` : `HTTP ${reply.status}`);
  };

  const acceptManifesto = async () => {
    if (props.manifestoOnly) {
      props.narration?.stop();
      props.onClose();
      return;
    }
    props.narration?.stop();
    setSaving(true);
    try {
      await saveConsent();
    } catch (reason) {
      setSaving(false);
      props.alert(`${t("legal.saveError")}${errorText(reason)}`);
      return;
    }
    const answer: Record<string, unknown> | null = props.answer ? { ...props.answer, isAllowed: true, is_allowed: true } : null;
    if (answer && answer.user && typeof answer.user === "object") {
      answer.user = { ...(answer.user as Record<string, unknown>), IsAllowed: 1, is_allowed: true };
    }
    patchAuthData(ports.session, (data) => {
      data.isAllowed = true;
      data.is_allowed = true;
      if (data.user && typeof data.user === "object") {
        Object.assign(data.user as Record<string, unknown>, { IsAllowed: 1, is_allowed: true });
      }
    });
    props.onClose();
    props.onAccepted(answer);
  };

  const current = step <= 3 ? DOCS[step - 1] : null;
  const canAccept = current ? read[step - 1] && ticked[step - 1] : !saving;
  return (
    <div data-testid="dialog-legal">
      <Dialog title={current ? t(current.title) : t("legal.manifestoTitle")} wide locked>
        <div data-testid="legal-step" data-step={step}>
          {current ? (
            <div>
              <h3 class="qd-subhead">{t(current.heading)}</h3>
              <div class="qd-doc" ref={doc} data-testid="legal-text" onScroll={checkRead}>
                {t(current.body).split("\n\n").map((para, i) => <p key={i}>{para}</p>)}
              </div>
              {!read[step - 1] && <div class="qd-hint" data-testid="legal-scroll-hint">{t("legal.scrollHint")}</div>}
              <div class="qd-check" data-testid="legal-check-line"
                onClick={() => setTicked((v) => v.map((x, i) => (i === step - 1 ? !x : x)))}>
                <input type="checkbox" data-testid="legal-check" checked={ticked[step - 1]} readOnly tabIndex={-1} />
                <span>{t(current.check)}</span>
              </div>
            </div>
          ) : (
            <div class="qd-slides">
              <p class="qd-text">{t("legal.manifestoIntro")}</p>
              {props.narration?.view && <NarrationStage view={props.narration.view} />}
              {Array.from({ length: MANIFESTO_SLIDES }, (_, i) => (
                <button type="button" key={i} class="qd-slide" data-testid="legal-slide" onClick={() => props.narration?.play(i + 1)}>
                  <span class="num">{i + 1}.</span> {t(`legal.slide${i + 1}` as DialogText)}
                </button>
              ))}
            </div>
          )}
        </div>
        <div class="qd-actions">
          {!props.manifestoOnly && (
            <Button kind="ghost" disabled={saving} data-testid="legal-decline" onClick={decline}>{t("legal.decline")}</Button>
          )}
          <Button kind="primary" disabled={!canAccept || saving} data-testid="legal-accept"
            onClick={() => (current ? setStep(step + 1) : void acceptManifesto())}>
            {current ? t(current.accept) : saving ? t("legal.saving") : t("legal.acceptManifesto")}
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
