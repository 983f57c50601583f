export * from "./device-sync";
export * from "./remote-commands";

import type { DeviceSync } from "./device-sync";
import type { RemoteCommandHandler } from "./remote-commands";

/** Hands every polled command to the handler; returns the unregistration. */
export function connectRemoteCommands(sync: DeviceSync, handler: RemoteCommandHandler): () => void {
  return sync.onCommandReceived((command) => handler.handle(command));
}

export interface HandlerConditions {
  deviceSet: boolean;
  signedIn: boolean;
  paperMode: boolean;
  remembered: boolean;
}

/**
 * Keeps the page's one command handler registered while a device is set and the user is
 * signed in, in paper mode or remembered; unregistered when none of the three holds.
 */
export class CommandHandlerRegistration {
  private unregister: (() => void) | undefined;

  constructor(
    private readonly sync: DeviceSync,
    private readonly handler: RemoteCommandHandler,
  ) {}

  get registered(): boolean {
    return this.unregister !== undefined;
  }

  update(c: HandlerConditions): void {
    const wanted = c.deviceSet && (c.signedIn || c.paperMode || c.remembered);
    if (wanted && !this.unregister) this.unregister = connectRemoteCommands(this.sync, this.handler);
    else if (!wanted && this.unregister) {
      this.unregister();
      this.unregister = undefined;
    }
  }
}
