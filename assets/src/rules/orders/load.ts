// The order modules load on first use, each as a script of its own under its fixed name.
export const loadSafePostOrder = () => import("./safePostOrder");
export const loadOrderRiskGuard = () => import("./orderRiskGuard");
export const loadCalculateOrderPrice = () => import("./calculateOrderPrice");
export const loadRequestDeduplicator = () => import("./requestDeduplicator");
export const loadCancelAndConfirmOrder = () => import("./cancelAndConfirmOrder");
export const loadOrderModifyService = () => import("./orderModifyService");
export const loadOrderReconciliation = () => import("./orderReconciliation");
export const loadPositionCloser = () => import("./positionCloser");
export const loadWebsocketChecker = () => import("./websocketChecker");
/** The environment the modules share (installOrderEnv); it travels with the price rules' script. */
export const loadOrderEnv = () => import("./env");
