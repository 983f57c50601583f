// The independent peer: the "binance" npm client (USDMClient), sequential place-and-cancel
// round trips against the exchange simulator. Given its best settings: kept-alive connections
// and node's own HMAC.
//   node peer_binance.js <rest url> <round trips> <warm-up>
// API key and secret from BENCH_API_KEY / BENCH_SECRET_KEY; the simulator's CA through
// NODE_EXTRA_CA_CERTS. Prints one JSON line like order_roundtrip.
'use strict';
const crypto = require('crypto');
const { USDMClient } = require('binance');

async function main() {
  const [baseUrl, nText, warmText] = process.argv.slice(2);
  const n = Number(nText);
  const warmUp = Number(warmText || 50);
  const client = new USDMClient({
    api_key: process.env.BENCH_API_KEY,
    api_secret: process.env.BENCH_SECRET_KEY,
    baseUrl,
    keepAlive: true,
    customSignMessageFn: async (message, secret) => crypto.createHmac('sha256', secret).update(message).digest('hex'),
  });
  const samples = [];
  let start = 0;
  for (let i = 0; i < warmUp + n; i++) {
    if (i === warmUp) start = process.hrtime.bigint();
    const price = (30000 + (i % 20) * 250).toFixed(1);
    const t0 = process.hrtime.bigint();
    const order = await client.submitNewOrder({
      symbol: 'BTCUSDT', side: 'BUY', type: 'LIMIT', quantity: '0.002', price, timeInForce: 'GTC',
    });
    await client.cancelOrder({ symbol: 'BTCUSDT', orderId: order.orderId });
    if (i >= warmUp) samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.round(q * (samples.length - 1)))];
  console.log(JSON.stringify({
    client: 'node binance (USDMClient)', n, per_second: +(n / seconds).toFixed(1),
    p50_ms: +at(0.5).toFixed(3), p99_ms: +at(0.99).toFixed(3),
  }));
}

main().catch((e) => {
  console.error('peer failed:', e && (e.body || e.message || e));
  process.exit(1);
});
