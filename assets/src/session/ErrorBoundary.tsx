// The application's error boundary: a full storage is cleaned up and the views go on; any
// other error shows the recovery view, and the first one of a session purges and reloads.
import { Component, type ComponentChildren } from "preact";
import { errorText } from "../bridge";
import { t } from "../screens/desk/texts";
import { Button } from "../ui";
import { isStorageQuotaError, purgeStorageCaches, RECOVERY_TITLE, shouldAutoRecover } from "./recovery";

export const AUTO_RELOAD_DELAY_MS = 1000;

export interface BoundaryProps {
  local: Storage;
  session: Storage;
  reload(): void;
  children?: ComponentChildren;
}

export class ErrorBoundary extends Component<BoundaryProps, { error: string | null }> {
  state = { error: null as string | null };

  componentDidCatch(error: unknown) {
    const { local, session, reload } = this.props;
    if (isStorageQuotaError(error)) {
      purgeStorageCaches(local);
      this.setState({ error: null });
      return;
    }
    this.setState({ error: errorText(error) });
    if (shouldAutoRecover(session)) {
      purgeStorageCaches(local);
      setTimeout(reload, AUTO_RELOAD_DELAY_MS);
    }
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const { local, session, reload } = this.props;
    return (
      <div class="recovery" data-testid="view-recovery">
        <h1>{RECOVERY_TITLE}</h1>
        <p class="recovery-error">{this.state.error}</p>
        <div class="recovery-actions">
          <Button kind="primary" onClick={() => this.setState({ error: null })}>{t("retry")}</Button>
          <Button onClick={() => { session.removeItem("eb_auto_purged"); purgeStorageCaches(local); reload(); }}>
            {t("recovery_reset")}
          </Button>
        </div>
      </div>
    );
  }
}
