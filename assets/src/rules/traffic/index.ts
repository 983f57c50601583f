// Traffic control of the main page: the exchange ban and its gate, the request budget, the
// traffic coordinator, the user-priority gate and the IP restriction, built once per page.
import { ExchangeAccess } from "./exchangeAccess";
import { ExchangeBan, type ExchangeBanHooks } from "./exchangeBan";
import { ApiTrafficCoordinator } from "./coordinator";
import { IpRestriction, type IpRestrictionDeps } from "./ipRestriction";
import type { Bridge, Clock, EventLog, Random } from "./ports";
import { ApiRateLimiter } from "./rateLimiter";
import { UserPriorityManager } from "./userPriority";

export * from "./banGate";
export * from "./coordinator";
export * from "./errorTexts";
export * from "./exchangeAccess";
export * from "./exchangeBan";
export * from "./ipRestriction";
export * from "./ports";
export * from "./rateLimiter";
export * from "./userPriority";

export interface TrafficDeps {
  clock: Clock;
  bridge: Bridge;
  log: EventLog;
  random?: Random;
  banHooks?: ExchangeBanHooks;
  /** The IP-restriction handling; without it restrictions are only logged by their callers. */
  ip?: Omit<IpRestrictionDeps, "clock" | "bridge" | "log" | "admit">;
  fetchJson?: (url: string) => Promise<unknown>;
  orderPostActive?: () => boolean;
}

export interface Traffic {
  ban: ExchangeBan;
  limiter: ApiRateLimiter;
  coordinator: ApiTrafficCoordinator;
  userPriority: UserPriorityManager;
  ip: IpRestriction | null;
  exchange: ExchangeAccess;
}

export function createTraffic(deps: TrafficDeps): Traffic {
  const ban = new ExchangeBan({ clock: deps.clock, bridge: deps.bridge, log: deps.log, random: deps.random, hooks: deps.banHooks });
  const coordinator = new ApiTrafficCoordinator(deps.clock);
  const limiter = new ApiRateLimiter(deps.clock, ban.gate, coordinator);
  const userPriority = new UserPriorityManager(deps.clock, coordinator, deps.random);
  coordinator.attachPriorities({
    userActionActive: () => userPriority.isUserPriorityActive(),
    orderPostActive: deps.orderPostActive,
  });
  const ip = deps.ip
    ? new IpRestriction({ ...deps.ip, clock: deps.clock, bridge: deps.bridge, log: deps.log, admit: (name) => limiter.recordCall(name) })
    : null;
  const exchange = new ExchangeAccess({ bridge: deps.bridge, limiter, ban, ip: ip ?? undefined, now: () => deps.clock.now(), fetchJson: deps.fetchJson });
  return { ban, limiter, coordinator, userPriority, ip, exchange };
}
