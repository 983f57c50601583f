// The cloud's sync operations the launcher uses, over the cloud client. Each has the time
// limit the launcher gives it; a failure is a value the caller falls back from.
import type { Outcome } from "../core/timers";
import type { CloudClient } from "./client";

export type Json = Record<string, unknown>;

export interface CloudSync {
  heartbeat(userCode: string, hostType: string, status: "RUNNING" | "STOPPED", deviceId?: string): Promise<Outcome<Json>>;
  push(deviceId: string, state: Json, limitMs?: number): Promise<Outcome<Json>>;
  pull(deviceId: string, source: string, limitMs: number, nowMs: number): Promise<Outcome<Json>>;
  command(deviceId: string, cmd: string, payload: unknown, cmdId: string, nowMs: number, limitMs?: number): Promise<Outcome<Json>>;
  engineStatus(userCode: string, hostType: string | undefined, deviceId: string | undefined, limitMs: number, nowMs: number): Promise<Outcome<Json>>;
  getController(userCode: string, deviceId: string, limitMs: number): Promise<Outcome<Json>>;
  setController(userCode: string, deviceId: string, controller: string, limitMs: number): Promise<Outcome<Json>>;
  userInfo(userCode: string, checkOnly: boolean, limitMs: number): Promise<Outcome<Json>>;
  updateStatus(userCode: string, body: Json, limitMs: number): Promise<Outcome<Json>>;
  checkVersion(userCode: string, currentVersion: string, limitMs: number, nowMs: number): Promise<Outcome<Json>>;
  pollCommands(deviceId: string, limitMs: number, nowMs: number): Promise<Outcome<Json>>;
  checkConnectRequest(deviceId: string, limitMs: number, nowMs: number): Promise<Outcome<Json>>;
  ackConnect(deviceId: string, limitMs: number): Promise<Outcome<Json>>;
  resetActivePanel(userCode: string, deviceId: string, limitMs: number): Promise<Outcome<Json>>;
}

export function makeCloudSync(cloud: CloudClient): CloudSync {
  return {
    heartbeat: (userCode, hostType, status, deviceId) =>
      cloud.sync("heartbeat", { userCode, hostType, status, deviceId }, { method: "POST", body: { userCode, hostType, status, deviceId }, limitMs: 3000 }),
    push: (deviceId, state, limitMs = 4000) =>
      cloud.sync("push", { deviceId }, { method: "POST", body: state, limitMs, deviceId }),
    pull: (deviceId, source, limitMs, nowMs) =>
      cloud.sync("pull", { deviceId, source, _t: nowMs }, { limitMs, retries: 0, deviceId }),
    command: (deviceId, cmd, payload, cmdId, nowMs, limitMs = 4000) =>
      cloud.sync("command", { deviceId }, { method: "POST", body: { cmd, payload, cmdId, timestamp: nowMs }, limitMs, deviceId }),
    engineStatus: (userCode, hostType, deviceId, limitMs, nowMs) =>
      cloud.sync("engineStatus", { userCode, hostType, deviceId, _t: nowMs }, { limitMs, retries: 0 }),
    getController: (userCode, deviceId, limitMs) =>
      cloud.sync("getController", { userCode, deviceId }, { limitMs, retries: 0, deviceId }),
    setController: (userCode, deviceId, controller, limitMs) =>
      cloud.sync("setController", { userCode, controller, deviceId }, { method: "POST", body: { userCode, controller, deviceId }, limitMs, deviceId }),
    // A check-only read is a touch whose answer nothing waits on: it is not tried again.
    userInfo: (userCode, checkOnly, limitMs) =>
      cloud.request("/api/user", { query: { op: "info", userCode, checkOnly: checkOnly ? "true" : undefined }, limitMs,
        retries: checkOnly ? 0 : undefined }),
    updateStatus: (userCode, body, limitMs) =>
      cloud.request("/api/user", { query: { op: "update-status", userCode }, method: "POST", body, limitMs }),
    checkVersion: (userCode, currentVersion, limitMs, nowMs) =>
      cloud.request("/api/app/check-version", { query: { userCode, currentVersion, _t: nowMs }, limitMs, retries: 0 }),
    pollCommands: (deviceId, limitMs, nowMs) =>
      cloud.sync("pollCommands", { deviceId, source: "launcher", _t: nowMs }, { limitMs, retries: 0, deviceId }),
    checkConnectRequest: (deviceId, limitMs, nowMs) =>
      cloud.sync("checkConnectRequest", { deviceId, _t: nowMs }, { limitMs, retries: 0, deviceId }),
    ackConnect: (deviceId, limitMs) =>
      cloud.sync("ackConnect", { deviceId }, { method: "POST", body: { deviceId }, limitMs, deviceId }),
    resetActivePanel: (userCode, deviceId, limitMs) =>
      cloud.sync("resetActivePanel", { userCode, deviceId }, { method: "POST", body: { userCode, deviceId }, limitMs, deviceId }),
  };
}
