// The launcher's service and account dialogs. Each is a component taking `onClose` and what it
// needs from the launcher; each calls the program's commands itself.
export { boundedPort, browserPorts, type HttpAnswer, type HttpPort, type HttpRequest, type KeyStore, type LauncherPorts, type Platform } from "./shared";
export { closeAllPositions, endServiceEnvironment, findOpenPositions, type EnvironmentEnd, type OpenPosition } from "./environment";
export { RemoteSetupDialog, type RemoteSetupProps } from "./RemoteSetupDialog";
export { ServiceSwitchDialog, type ServiceSwitchProps } from "./ServiceSwitchDialog";
export { OpenPositionsDialog, type OpenPositionsProps, type StopAction } from "./OpenPositionsDialog";
export { RemoteStopDialog, type RemoteStopProps } from "./RemoteStopDialog";
export { installSafeUninstallHook, SafeUninstallDialog, type OpenSafeUninstall, type SafeUninstallProps } from "./SafeUninstallDialog";
export { RegisterDialog, type PendingVerification, type RegisterProps } from "./RegisterDialog";
export { VerifyEmailDialog, type VerifyEmailProps } from "./VerifyEmailDialog";
export { LegalDialog, type LegalProps, type Narration } from "./LegalDialog";
export { ApiKeysDialog, type ApiKeysProps } from "./ApiKeysDialog";
export { keepSessionSignIn, PasswordPromptDialog, verifyPassword, type PasswordPromptProps } from "./PasswordPromptDialog";
