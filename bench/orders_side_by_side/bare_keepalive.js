// The floor: a bare client on one kept-alive TLS connection (node's https with a keep-alive
// agent), signing by hand, doing nothing but the order POST and the cancel DELETE.
//   node bare_keepalive.js <rest url> <round trips> <warm-up>
'use strict';
const crypto = require('crypto');
const https = require('https');

const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });

function call(base, method, path, params) {
  const query = new URLSearchParams({ ...params, timestamp: Date.now(), recvWindow: 5000 }).toString();
  const signature = crypto.createHmac('sha256', process.env.BENCH_SECRET_KEY).update(query).digest('hex');
  const url = new URL(`${path}?${query}&signature=${signature}`, base);
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, agent, headers: { 'X-MBX-APIKEY': process.env.BENCH_API_KEY } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`${res.statusCode} ${body}`))));
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  const [base, nText, warmText] = process.argv.slice(2);
  const n = Number(nText);
  const warmUp = Number(warmText || 50);
  const samples = [];
  let start = 0;
  for (let i = 0; i < warmUp + n; i++) {
    if (i === warmUp) start = process.hrtime.bigint();
    const price = (30000 + (i % 20) * 250).toFixed(1);
    const t0 = process.hrtime.bigint();
    const order = await call(base, 'POST', '/fapi/v1/order',
      { symbol: 'BTCUSDT', side: 'BUY', type: 'LIMIT', quantity: '0.002', price, timeInForce: 'GTC' });
    await call(base, 'DELETE', '/fapi/v1/order', { symbol: 'BTCUSDT', orderId: order.orderId });
    if (i >= warmUp) samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.round(q * (samples.length - 1)))];
  console.log(JSON.stringify({
    client: 'bare keep-alive (node https)', n, per_second: +(n / seconds).toFixed(1),
    p50_ms: +at(0.5).toFixed(3), p99_ms: +at(0.99).toFixed(3),
  }));
}

main().catch((e) => {
  console.error('bare client failed:', e.message || e);
  process.exit(1);
});
