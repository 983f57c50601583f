// Shared building blocks of the screens. Styles in ui/ui.css, colours from styles/tokens.css.
import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import "./ui.css";

type ButtonKind = "primary" | "secondary" | "danger" | "ghost";

export function Button(
  props: ButtonHTMLAttributes<HTMLButtonElement> & { kind?: ButtonKind; busy?: boolean },
) {
  const { kind = "secondary", busy = false, disabled, children, class: cls, ...rest } = props;
  return (
    <button
      type="button"
      {...rest}
      class={`q-btn q-btn-${kind}${cls ? ` ${cls}` : ""}`}
      disabled={Boolean(disabled) || busy}
      aria-busy={busy}
    >
      {busy && <Spinner small />}
      {children}
    </button>
  );
}

export function Spinner({ small = false }: { small?: boolean }) {
  return <span class={`q-spinner${small ? " q-spinner-small" : ""}`} role="status" aria-label="…" />;
}

/** A determinate bar when `value` (0..1) is given, an indeterminate one otherwise. */
export function ProgressBar({ value, label }: { value?: number; label?: string }) {
  const clamped = value === undefined ? undefined : Math.max(0, Math.min(1, value));
  return (
    <div class="q-progress" role="progressbar" aria-label={label}
      aria-valuenow={clamped === undefined ? undefined : Math.round(clamped * 100)}>
      <div class={`q-progress-fill${clamped === undefined ? " q-progress-busy" : ""}`}
        style={clamped === undefined ? undefined : { width: `${clamped * 100}%` }} />
    </div>
  );
}

export type DotState = "ok" | "warn" | "down" | "idle" | "busy";

/** A connection indicator: a coloured dot with its label. */
export function StatusDot({ state, label, title }: { state: DotState; label: string; title?: string }) {
  return (
    <span class={`q-dot q-dot-${state}`} title={title}>
      <span class="q-dot-mark" aria-hidden="true" />
      {label}
    </span>
  );
}

/** A message in words; `action` says what to do next. */
export function Notice(props: {
  kind: "error" | "warn" | "info" | "ok";
  children: ComponentChildren;
  action?: ComponentChildren;
}) {
  return (
    <div class={`q-notice q-notice-${props.kind}`} role={props.kind === "error" ? "alert" : "status"}>
      <div class="q-notice-text">{props.children}</div>
      {props.action && <div class="q-notice-action">{props.action}</div>}
    </div>
  );
}

export function Field(props: {
  label: string;
  hint?: string;
  error?: string;
  children: ComponentChildren;
}) {
  return (
    <label class={`q-field${props.error ? " q-field-error" : ""}`}>
      <span class="q-field-label">{props.label}</span>
      {props.children}
      {props.error ? <span class="q-field-msg">{props.error}</span>
        : props.hint ? <span class="q-field-hint">{props.hint}</span> : null}
    </label>
  );
}

/** A modal dialog; Escape and the close button call onClose unless `locked` (long work under way). */
export function Dialog(props: {
  title: string;
  onClose?: () => void;
  locked?: boolean;
  wide?: boolean;
  children: ComponentChildren;
  actions?: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const { onClose, locked } = props;
  // Escape reads the latest props: dialogs pass a new onClose on every render, and the key
  // listener must not be the reason to redo anything else.
  const latest = useRef({ onClose, locked });
  latest.current = { onClose, locked };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const now = latest.current;
      if (e.key === "Escape" && now.onClose && !now.locked) now.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  // Focus moves into the dialog once, when it opens (and not away from a field inside it that
  // took focus itself). Doing it on every render took the focus from the field being typed in.
  useEffect(() => {
    const root = box.current;
    if (root && !root.contains(document.activeElement)) root.focus();
  }, []);
  return (
    <div class="q-overlay">
      <div class={`q-dialog${props.wide ? " q-dialog-wide" : ""}`} role="dialog" aria-modal="true"
        aria-label={props.title} tabIndex={-1} ref={box}>
        <header class="q-dialog-head">
          <h2>{props.title}</h2>
          {onClose && !locked && (
            <button type="button" class="q-dialog-close" aria-label="×" onClick={onClose}>×</button>
          )}
        </header>
        <div class="q-dialog-body">{props.children}</div>
        {props.actions && <footer class="q-dialog-actions">{props.actions}</footer>}
      </div>
    </div>
  );
}
