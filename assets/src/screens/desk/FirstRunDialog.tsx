// The first-run dialog: the program's one-time set-up on this machine.
import { useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { Button, Dialog, Notice, ProgressBar } from "../../ui";
import { t } from "./texts";

export function FirstRunDialog(props: {
  invoke(name: string): Promise<unknown>;
  local: Storage;
  onClose(): void;
}) {
  const [state, setState] = useState<{ kind: "ask" } | { kind: "busy" } | { kind: "done" } | { kind: "error"; text: string }>({ kind: "ask" });
  const close = () => {
    props.local.setItem("quorvel_first_run_modal_shown", "true");
    props.onClose();
  };
  const run = async () => {
    setState({ kind: "busy" });
    try {
      await props.invoke("run_first_run_setup");
      setState({ kind: "done" });
    } catch (reason) {
      setState({ kind: "error", text: t("first_run_failed", { error: errorText(reason) }) });
    }
  };
  return (
    <Dialog title={t("first_run_title")} locked={state.kind === "busy"} onClose={close}
      actions={state.kind === "done"
        ? <Button kind="primary" onClick={close}>{t("first_run_close")}</Button>
        : <>
          <Button kind="ghost" disabled={state.kind === "busy"} onClick={close}>{t("first_run_later")}</Button>
          <Button kind="primary" busy={state.kind === "busy"} onClick={() => void run()}>{t("first_run_start")}</Button>
        </>}>
      <div data-testid="view-first-run">
        <p>{t("first_run_text")}</p>
        {state.kind === "busy" && <ProgressBar label={t("first_run_title")} />}
        {state.kind === "done" && <Notice kind="ok">{t("first_run_done")}</Notice>}
        {state.kind === "error" && <Notice kind="error">{state.text}</Notice>}
      </div>
    </Dialog>
  );
}
