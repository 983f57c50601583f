// Whether the account stream is live, so that views may read its snapshots instead of polling.
import { currentOrderEnv, type OrderEnv } from "./env";

export function shouldBypassRestCalls(env?: OrderEnv): boolean {
  let e: OrderEnv | undefined = env;
  try {
    e ??= currentOrderEnv();
    const s = e.app.state();
    if (s.accountWebSocketReconnecting) {
      e.console.log("⏸️ AWS reconnecting - REST calls will not be bypassed");
      return false;
    }
    return s.isAccountWebSocketConnected === true && s.isListenKeyObtained === true;
  } catch (reason) {
    (e?.console ?? console).warn("⚠️ shouldBypassRestCalls check error:", reason);
    return false;
  }
}
