// The typed command table against the program's own: the dispatcher's table in
// src/bin/desktop/dispatch/command_table.cpp is read as the compiler sees it (its rows are
// one per line, clang-format off) and every name, key, kind and optional mark must agree.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { COMMANDS, call, commandKeys, isCommandName, type CommandName } from "../src/bridge";
import { FakeHost } from "./fake-host";

const TABLE_SOURCE = resolve(__dirname, "../../src/bin/desktop/dispatch/command_table.cpp");

const CPP_KIND: Record<string, string> = {
  Text: "text", Bool: "bool", U16: "u16", U32: "u32", U64: "u64", I64: "i64", Number: "number",
  TextList: "textList", Object: "object", OrderRefList: "orderRefs",
  ExportSelectionList: "exportSelections", TokenData: "tokenData",
  BinanceCredentials: "binanceCredentials", GridBotParams: "gridBotParams",
  RemoteServerConfig: "remoteServerConfig",
};

type Row = { key: string; kind: string; optional: boolean };

function readDispatcherTable(): Map<string, Row[]> {
  const text = readFileSync(TABLE_SOURCE, "utf8");
  const argLists = new Map<string, Row[]>();
  for (const m of text.matchAll(/constexpr ArgEntry (a_\w+)\[\] = \{(.*)\};/g)) {
    const rows = [...m[2].matchAll(/\{"(\w+)", ArgKind::(\w+), (true|false)\}/g)].map((e) => ({
      key: e[1], kind: CPP_KIND[e[2]] ?? `unknown ${e[2]}`, optional: e[3] === "true",
    }));
    // Every entry of the list must have been understood, or the reader is out of date.
    expect((m[2].match(/\{"/g) ?? []).length, `entries of ${m[1]}`).toBe(rows.length);
    argLists.set(m[1], rows);
  }
  const body = text.slice(text.indexOf("kCommandTable[] = {"));
  const table = new Map<string, Row[]>();
  const entries = body.slice(0, body.indexOf("\n};")).split("\n").filter((l) => l.trim().startsWith('{"'));
  for (const line of entries) {
    const m = line.match(/^\s*\{"(\w+)", (a_\w+|\{\}),/);
    expect(m, `table row ${line}`).not.toBeNull();
    const list = m![2] === "{}" ? [] : argLists.get(m![2]);
    expect(list, `argument list ${m![2]}`).toBeDefined();
    table.set(m![1], list!);
  }
  return table;
}

// The table as the C++ side writes it (tests/unit/desktop_command_table_contract_test.cpp holds
// it against the dispatcher's own table, so either side's change shows up in a test).
function readWrittenTable(): Map<string, Row[]> {
  const file = JSON.parse(readFileSync(resolve(__dirname, "../src/bridge/command-table.json"), "utf8")) as {
    commands: Array<{ name: string; args: Row[] }>;
  };
  return new Map(file.commands.map((c) => [c.name, c.args.map(({ key, kind, optional }) => ({ key, kind, optional }))]));
}

describe("command table", () => {
  const dispatcher = readDispatcherTable();

  it("agrees with the table the C++ side writes", () => {
    const written = readWrittenTable();
    const ours = new Map(
      Object.entries(COMMANDS).map(([name, args]) => [
        name,
        Object.entries(args).map(([key, a]) => ({ key, kind: a.kind as string, optional: a.optional as boolean })),
      ]),
    );
    expect(ours).toEqual(written);
    expect(written).toEqual(dispatcher);
  });

  it("names the same commands as the dispatcher", () => {
    expect(dispatcher.size).toBeGreaterThan(150);
    const ours = Object.keys(COMMANDS).sort();
    expect(ours).toEqual([...dispatcher.keys()].sort());
  });

  it("has each command's keys, kinds and optional marks in the dispatcher's order", () => {
    const differing: string[] = [];
    for (const [name, rows] of dispatcher) {
      if (!isCommandName(name)) continue;
      const ours = Object.entries(COMMANDS[name]).map(([key, a]) => ({ key, kind: a.kind, optional: a.optional }));
      if (JSON.stringify(ours) !== JSON.stringify(rows)) differing.push(`${name}: ours ${JSON.stringify(ours)} theirs ${JSON.stringify(rows)}`);
    }
    expect(differing).toEqual([]);
  });

  // The keys the main interface sends, per command. Each must be one the dispatcher reads,
  // or one of the extras the program is known to ignore.
  const sentKeys: Array<[CommandName, string[]]> = [
    ["perform_api_login_proxy", ["userCode", "password"]],
    ["update_user_login_status_in_database", ["userCode", "isActive", "isUser", "version", "ipAddress", "deviceId"]],
    ["save_user_info_to_database", ["userCode", "userName", "password", "email", "binanceTrx", "machineId", "refKod", "version", "ipAddress"]],
    ["verify_email_otp_proxy", ["userCode", "otp", "verificationToken"]],
    ["update_user_email_password_in_database", ["userCode", "email", "password", "currentPassword"]],
    ["save_device_secret_cmd", ["deviceId", "secret"]],
    ["get_device_secret_cmd", ["deviceId"]],
    ["save_user_api_credentials", ["userCode", "apiKey", "secretKey", "deviceId"]],
    ["update_user_api_key_status_in_database", ["userCode", "hasApiKey", "binanceTrx"]],
    ["encrypt_remote_credentials_payload", ["userCode", "deviceId", "apiKey", "secretKey", "switchToReal"]],
    ["connect_binance_websocket", ["symbols", "interval"]],
    ["get_binance_klines", ["symbol", "interval", "limit"]],
    ["get_binance_ticker", ["symbol", "marketType"]],
    ["set_backend_ban_until", ["banUntil"]],
    ["create_futures_limit_order", ["userCode", "symbol", "side", "price", "quantity", "positionSide", "clientOrderId"]],
    ["create_futures_market_order", ["userCode", "symbol", "side", "quantity", "positionSide", "reduceOnly"]],
    ["cancel_futures_order", ["userCode", "symbol", "orderId", "marketType", "timestamp"]],
    ["cancel_futures_orders_bulk", ["userCode", "orders"]],
    ["get_futures_orders", ["userCode", "marketType", "symbol", "market_type"]],
    ["get_futures_positions", ["userCode", "marketType", "market_type"]],
    ["get_futures_account_balance_summary", ["userCode", "marketType", "market_type"]],
    ["set_futures_position_mode", ["userCode", "dual"]],
    ["panic_close_all_positions", ["userCode", "marketType", "side", "symbol", "qty"]],
    ["get_merged_user_trades", ["userCode", "symbol", "limit", "marketType"]],
    ["get_user_trades_all_from_id", ["userCode", "marketType", "symbol", "startFromId", "deep"]],
    ["get_filled_orders_and_stats_bulk", ["userCode", "symbols", "limit", "marketType"]],
    ["get_traded_symbols", ["userCode", "marketType", "quoteSuffix"]],
    ["export_trades_to_xlsx", ["userCode", "selections", "outputPath"]],
    ["load_user_settings", ["userCode", "token"]],
    ["save_user_settings_proxy", ["userCode", "token", "settingsJson"]],
    ["save_quor_assets_proxy", ["userCode", "token", "assetsJson"]],
    ["save_grid_sessions_proxy", ["userCode", "token", "sessionsJson"]],
    ["vds_sync_push_proxy", ["deviceId", "bodyJson"]],
    ["vds_sync_poll_commands_proxy", ["deviceId"]],
    ["send_email_alert", ["toEmail", "subject", "message"]],
    ["start_local_service", ["userCode", "deviceId", "isPaper"]],
    ["stop_local_service", ["userCode", "deviceId"]],
    ["set_screen_resolution", ["width", "height"]],
    ["set_os_autostart", ["enable"]],
    ["fetch_url", ["url"]],
    ["exit_app", ["isVds", "isSessionTakeover", "deviceId", "userCode"]],
    ["ui_heartbeat", ["timestampMs", "timestamp", "visibilityState", "hasFocus"]],
    ["trigger_app_update", ["version"]],
    ["check_update_file_exists", ["version"]],
  ];
  const ignoredExtras: Record<string, string[]> = {
    cancel_futures_order: ["marketType", "timestamp"],
    get_futures_orders: ["market_type"],
    get_futures_positions: ["market_type"],
    get_futures_account_balance_summary: ["market_type"],
  };

  it.each(sentKeys)("%s: the keys the page sends are read by the dispatcher", (name, keys) => {
    const known = new Set(dispatcher.get(name)?.map((r) => r.key));
    const unread = keys.filter((k) => !known.has(k) && !(ignoredExtras[name] ?? []).includes(k));
    expect(unread).toEqual([]);
    // And every key the dispatcher requires is one the page sends.
    const required = (dispatcher.get(name) ?? []).filter((r) => !r.optional).map((r) => r.key);
    expect(required.filter((k) => !keys.includes(k))).toEqual([]);
  });

  it("passes the named arguments through the host, dropping undefined optionals", async () => {
    const host = new FakeHost({ cancel_futures_order: { value: { orderId: 7 } }, get_core_ipc_secret: { value: "s" } });
    const answer = await call("cancel_futures_order", { userCode: "USR1", symbol: "BTCUSDT", orderId: 7 }, { quorvel: host });
    expect(answer).toEqual({ orderId: 7 });
    await call("get_core_ipc_secret", undefined, { quorvel: host });
    await call("get_futures_positions" as "cancel_futures_order", { userCode: "U", symbol: "X", orderId: 1, marketType: undefined } as never, { quorvel: host }).catch(() => {});
    expect(host.calls[0]).toEqual({ name: "cancel_futures_order", args: { userCode: "USR1", symbol: "BTCUSDT", orderId: 7 } });
    expect(host.calls[1]).toEqual({ name: "get_core_ipc_secret", args: {} });
    expect(host.calls[2].args).not.toHaveProperty("marketType");
    expect(commandKeys("connect_binance_websocket")).toEqual(["symbols", "interval"]);
  });

  it("rejects with the program's text", async () => {
    const host = new FakeHost({ get_futures_order: { reject: "command get_futures_order missing required key orderId" } });
    await expect(call("get_futures_order", { userCode: "U", symbol: "S", orderId: 1 }, { quorvel: host })).rejects.toThrow(
      "command get_futures_order missing required key orderId",
    );
  });
});
