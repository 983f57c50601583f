// The internet dialog: opened by the page event `showInternetPopup`, answered once.
import { useEffect, useState } from "preact/hooks";
import type { PopupAnswer } from "../../session/connectivity";
import { Button, Dialog } from "../../ui";
import { t } from "./texts";

export function InternetDialog(props: { onAnswer(answer: PopupAnswer): void; target?: EventTarget }) {
  const [open, setOpen] = useState<{ message: string; allowBypass: boolean } | null>(null);
  useEffect(() => {
    const target = props.target ?? window;
    const show = (e: Event) => {
      const d = (e as CustomEvent<{ message?: string; allowBypass?: boolean }>).detail ?? {};
      setOpen({ message: d.message ?? "", allowBypass: d.allowBypass === true });
    };
    target.addEventListener("showInternetPopup", show);
    return () => target.removeEventListener("showInternetPopup", show);
  }, [props.target]);
  if (!open) return null;
  const answer = (a: PopupAnswer) => { setOpen(null); props.onAnswer(a); };
  return (
    <Dialog title={t("internet_title")} onClose={() => answer("cancel")}
      actions={<>
        <Button kind="ghost" onClick={() => answer("exit")}>{t("internet_exit")}</Button>
        {open.allowBypass && <Button onClick={() => answer("cancel")}>{t("internet_cancel")}</Button>}
        <Button kind="primary" onClick={() => answer("retry")}>{t("retry")}</Button>
      </>}>
      <p data-testid="view-internet">{open.message}</p>
    </Dialog>
  );
}
