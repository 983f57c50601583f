// The addresses the page calls on its own. The program sets them from its settings, before any
// page script runs (`__QUORVEL_ENDPOINTS__`, and the cloud base as `__API_URL__`); a page
// opened without the program, or given a malformed value, keeps the built-in address.

export interface PageEndpoints {
  /** The core's loopback origins, "http://127.0.0.1:<port>" first, then "http://localhost:<port>". */
  coreOrigins: readonly string[];
  /** The exchange's futures REST base, "https://host[:port]". */
  futuresRest: string;
  /** The exchange's spot REST base. */
  spotRest: string;
  /** The public Ethereum JSON-RPC endpoints, tried in turn. */
  ethRpc: readonly string[];
}

const coreOriginsAt = (port: number) => Object.freeze([`http://127.0.0.1:${port}`, `http://localhost:${port}`]);

export const BUILT_IN_ENDPOINTS: PageEndpoints = Object.freeze({
  coreOrigins: coreOriginsAt(8765),
  futuresRest: "https://fapi.binance.com",
  spotRest: "https://api.binance.com",
  ethRpc: Object.freeze(["https://cloudflare-eth.com", "https://eth.llamarpc.com"]),
});

declare global {
  interface Window {
    /** The program's addresses for the page's own calls (set at document start). */
    __QUORVEL_ENDPOINTS__?: unknown;
  }
}

/** An https address without credentials, without its trailing "/"; anything else: undefined. */
function httpsAddress(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  try {
    const u = new URL(value);
    if (u.protocol !== "https:" || u.username || u.password) return undefined;
  } catch {
    return undefined;
  }
  return value.replace(/\/+$/, "");
}

/** The program's addresses where it gave them, each else the built-in one. */
export function pageEndpoints(win: { __QUORVEL_ENDPOINTS__?: unknown } = globalThis as { __QUORVEL_ENDPOINTS__?: unknown }): PageEndpoints {
  const given = win.__QUORVEL_ENDPOINTS__;
  if (!given || typeof given !== "object") return BUILT_IN_ENDPOINTS;
  const g = given as Record<string, unknown>;
  const port = g.corePort;
  const portOk = typeof port === "number" && Number.isInteger(port) && port > 0 && port <= 65535;
  const rpc = Array.isArray(g.ethRpc) ? g.ethRpc.map(httpsAddress).filter((u): u is string => !!u) : [];
  return {
    coreOrigins: portOk ? coreOriginsAt(port) : BUILT_IN_ENDPOINTS.coreOrigins,
    futuresRest: httpsAddress(g.futuresRest) ?? BUILT_IN_ENDPOINTS.futuresRest,
    spotRest: httpsAddress(g.spotRest) ?? BUILT_IN_ENDPOINTS.spotRest,
    ethRpc: rpc.length > 0 ? rpc : BUILT_IN_ENDPOINTS.ethRpc,
  };
}
