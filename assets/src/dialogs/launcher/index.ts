// The launcher's service and account dialogs. Each is a component taking `onClose` and what it
// needs from the launcher; each calls the program's commands itself.
export { boundedPort, browserPorts, type HttpAnswer, type HttpPort, type HttpRequest, type KeyStore, type LauncherPorts, type Platform } from "./shared";
export { closeAllPositions, endServiceEnvironment, findOpenPositions } from "./environment";
export { RemoteSetupDialog } from "./RemoteSetupDialog";
export { ServiceSwitchDialog } from "./ServiceSwitchDialog";
export { OpenPositionsDialog } from "./OpenPositionsDialog";
export { RemoteStopDialog } from "./RemoteStopDialog";
export { installSafeUninstallHook, SafeUninstallDialog } from "./SafeUninstallDialog";
export { RegisterDialog, type PendingVerification } from "./RegisterDialog";
export { VerifyEmailDialog } from "./VerifyEmailDialog";
export { LegalDialog, type Narration } from "./LegalDialog";
export { ApiKeysDialog } from "./ApiKeysDialog";
export { keepSessionSignIn, PasswordPromptDialog, verifyPassword } from "./PasswordPromptDialog";
