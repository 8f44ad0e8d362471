// The comparison relay for callpulse's benchmark: the same job in Node.js with `ws`.
// Reads bridge and unbridge events from the event socket on 127.0.0.1:8021 and pushes
// call-state JSON to WebSocket clients of ws://:9090/telephony?ext=E that present the
// subprotocol "bearer-<token>" for a token whose SHA-256 is in the settings file.
'use strict';
const fs = require('fs');
const net = require('net');
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require(process.env.WS_MODULE || 'ws');

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const clients = settings.clients.map((c) => ({
  digest: Buffer.from(c.token_sha256, 'hex'),
  exts: new Set(c.extensions),
}));
const conns = new Map();

function allowed(token, ext) {
  const d = crypto.createHash('sha256').update(token).digest();
  let ok = false;
  for (const c of clients) ok = (crypto.timingSafeEqual(d, c.digest) && c.exts.has(ext)) || ok;
  return ok;
}

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  const ext = url.searchParams.get('ext');
  const proto = req.headers['sec-websocket-protocol'] || '';
  if (url.pathname !== '/telephony' || !ext || !proto.startsWith('bearer-') ||
      !allowed(proto.slice(7), ext)) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (!conns.has(ext)) conns.set(ext, new Set());
    conns.get(ext).add(ws);
    ws.on('close', () => {
      const set = conns.get(ext);
      if (set) { set.delete(ws); if (set.size === 0) conns.delete(ext); }
    });
    ws.on('message', () => {});
  });
});
server.listen(9090, () => console.log('WebSocket listening on :9090'));

const rows = {
  CHANNEL_BRIDGE: 'BRIDGED',
  CHANNEL_UNBRIDGE: 'DISCONNECTED',
};

function handle(frame) {
  const state = rows[frame.get('Event-Name')];
  if (!state) return;
  const ext = frame.get('Caller-Caller-ID-Number') || '';
  const peer = frame.get('variable_effective_callee_id_number') || frame.get('Caller-Callee-ID-Number') || '';
  if (!ext || !peer) return;
  console.log(`${state === 'BRIDGED' ? 'BRIDGE' : 'DISCONNECT'} ${ext} \u2194 ${peer}`);
  const set = conns.get(ext);
  if (!set) return;
  const text = JSON.stringify({ event: 'call_state', state, extension: ext, peer_number: peer, direction: 'OUTBOUND' });
  for (const ws of set) ws.send(text);
}

function storeLines(text, frame) {
  for (const line of text.split('\n')) {
    const i = line.indexOf(':');
    if (i < 0) continue;
    frame.set(line.slice(0, i).trim(), line.slice(i + 1).trim());
  }
}

let buf = Buffer.alloc(0);
let pending = null; // a frame waiting for its body: { frame, length }
let replies = 0;
const esl = net.connect(8021, '127.0.0.1');
esl.on('data', (chunk) => {
  buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
  for (;;) {
    if (pending) {
      if (buf.length < pending.length) return;
      storeLines(buf.subarray(0, pending.length).toString('utf8'), pending.frame);
      buf = buf.subarray(pending.length);
      const f = pending.frame;
      pending = null;
      onFrame(f);
      continue;
    }
    const end = buf.indexOf('\n\n');
    if (end < 0) return;
    const frame = new Map();
    storeLines(buf.subarray(0, end).toString('utf8'), frame);
    buf = buf.subarray(end + 2);
    const len = parseInt(frame.get('Content-Length') || '0', 10) || 0;
    if (len > 0) { pending = { frame, length: len }; continue; }
    onFrame(frame);
  }
});

function onFrame(frame) {
  if (replies === 0) esl.write(`auth ${settings.esl_password}\n\n`);
  else if (replies === 1) esl.write('event plain CHANNEL_BRIDGE CHANNEL_UNBRIDGE CHANNEL_HANGUP_COMPLETE\n\n');
  else if (replies === 2) console.log('ESL connected, waiting for events');
  else handle(frame);
  replies++;
}
esl.on('close', () => { console.log('ESL disconnected'); process.exit(0); });
esl.on('error', (e) => { console.log(String(e)); process.exit(1); });
