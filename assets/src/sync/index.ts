export * from "./device-sync";
export * from "./remote-commands";

import type { DeviceSync } from "./device-sync";
import type { RemoteCommandHandler } from "./remote-commands";

/** Hands every polled command to the handler; returns the unregistration. */
export function connectRemoteCommands(sync: DeviceSync, handler: RemoteCommandHandler): () => void {
  return sync.onCommandReceived((command) => handler.handle(command));
}
