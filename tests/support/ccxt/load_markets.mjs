// An ordinary ccxt client pointed at the exchange simulator: binance (spot) and binanceusdm
// (USDT-margined futures) load their markets with ccxt's default options. Prints one JSON
// line with what each loaded, or the error, and ends with status 0 either way.
//
// Environment: SIM_REST (https://127.0.0.1:<port>), SIM_API_KEY and SIM_SECRET_KEY,
// CCXT_PREFIX (the folder whose node_modules holds ccxt), and NODE_EXTRA_CA_CERTS naming the
// simulator's CA file: ccxt fetches with Node's own client, which trusts what that names.

import { createRequire } from 'node:module';
import path from 'node:path';

const ccxt = createRequire(path.join(process.env.CCXT_PREFIX, 'package.json'))('ccxt');

const rest = process.env.SIM_REST;

// Every address of the exchange's hosts moved to the simulator, path kept.
function pointed(urls) {
  const out = {};
  for (const [name, url] of Object.entries(urls)) {
    out[name] = typeof url === 'string' ? url.replace(/^https:\/\/[^/]+/, rest) : url;
  }
  return out;
}

async function load(Exchange) {
  const probe = new Exchange();
  const exchange = new Exchange({
    apiKey: process.env.SIM_API_KEY,
    secret: process.env.SIM_SECRET_KEY,
    urls: { api: pointed(probe.urls.api) },
  });
  try {
    const markets = await exchange.loadMarkets();
    const symbols = Object.keys(markets).sort();
    const sample = {};
    for (const symbol of ['BTC/USDT', 'BTC/USDT:USDT', 'BTC/USD:BTC']) {
      const m = markets[symbol];
      if (m) sample[symbol] = { type: m.type, active: m.active, margin: m.margin, precision: m.precision, limits: m.limits };
    }
    return { ok: true, count: symbols.length, symbols, currencies: Object.keys(exchange.currencies || {}).length, sample };
  } catch (e) {
    return { ok: false, error: `${e.constructor.name}: ${e.message}` };
  }
}

const result = { spot: await load(ccxt.binance), futures: await load(ccxt.binanceusdm), version: ccxt.version };
console.log(JSON.stringify(result));
