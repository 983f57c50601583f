// The server entry form shared by the remote set-up and the remote stop.
import { Field } from "../../ui";
import type { AuthKind, ServerEntry } from "./remote";
import { t } from "./texts";

export function ServerForm(props: {
  entry: ServerEntry;
  onChange: (entry: ServerEntry) => void;
  /** testid prefix: "remote" or "stop". */
  prefix: string;
  showPortHint?: boolean;
  disabled?: boolean;
}) {
  const { entry, onChange, prefix, disabled } = props;
  const set = (patch: Partial<ServerEntry>) => onChange({ ...entry, ...patch });
  const text = (e: Event) => (e.currentTarget as HTMLInputElement).value;

  const readKeyFile = (e: Event) => {
    const file = (e.currentTarget as HTMLInputElement).files?.[0];
    if (!file) return;
    void file.text().then((content) => {
      onChange({ ...entry, keyPath: entry.keyPath.trim() ? entry.keyPath : file.name, keyContent: content });
    });
  };

  return (
    <div class="qd-form">
      <div class="qd-grid">
        <Field label={t("remote.host")}>
          <input data-testid={`${prefix}-host`} value={entry.host} disabled={disabled} placeholder="203.0.113.10"
            autoComplete="off" spellcheck={false} onInput={(e) => set({ host: text(e) })} />
        </Field>
        <Field label={t("remote.port")} hint={props.showPortHint ? t("remote.portHint") : undefined}>
          <input data-testid={`${prefix}-port`} class="num" value={entry.port} disabled={disabled} placeholder="22"
            inputMode="numeric" onInput={(e) => set({ port: text(e) })} />
        </Field>
      </div>
      <Field label={t("remote.user")}>
        <input data-testid={`${prefix}-user`} value={entry.username} disabled={disabled} autoComplete="off"
          onInput={(e) => set({ username: text(e) })} />
      </Field>
      <div class="qd-switch" role="radiogroup" aria-label={t("remote.auth")}>
        {(["password", "key"] as AuthKind[]).map((kind) => (
          <label key={kind}>
            <input type="radio" name={`${prefix}-auth`} data-testid={`${prefix}-auth-${kind}`} checked={entry.auth === kind}
              disabled={disabled} onChange={() => set({ auth: kind })} />
            {kind === "password" ? t("remote.authPassword") : t("remote.authKey")}
          </label>
        ))}
      </div>
      {entry.auth === "password" ? (
        <Field label={t("remote.password")}>
          <input type="password" data-testid={`${prefix}-password`} value={entry.password} disabled={disabled}
            autoComplete="off" onInput={(e) => set({ password: text(e) })} />
        </Field>
      ) : (
        <div>
          <Field label={t("remote.keyPath")}>
            <input data-testid={`${prefix}-key-path`} value={entry.keyPath} disabled={disabled} placeholder="~/.ssh/id_ed25519"
              onInput={(e) => set({ keyPath: text(e) })} />
          </Field>
          <Field label={t("remote.keyFile")}>
            <input type="file" data-testid={`${prefix}-key-file`} disabled={disabled} onChange={readKeyFile} />
          </Field>
          <Field label={t("remote.keyText")}>
            <textarea data-testid={`${prefix}-key-text`} value={entry.keyContent} disabled={disabled} rows={4}
              spellcheck={false} onInput={(e) => set({ keyContent: (e.currentTarget as HTMLTextAreaElement).value })} />
          </Field>
        </div>
      )}
    </div>
  );
}
