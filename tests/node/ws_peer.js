// A WebSocket peer for the HTTP kit's tests, built on the npm `ws` package.
//   node ws_peer.js server      listens on 127.0.0.1:0, prints "port N", then serves:
//                               "close <code> <reason>" closes with that code and reason,
//                               "big <n>" answers with a text of n bytes, anything else is
//                               echoed with its type; the upgrade's Authorization header is
//                               sent first as "auth <value>".
//   node ws_peer.js client URL  connects, sends "hello" and a binary message, a 40000-byte
//                               message, and prints every event it sees as one line.
'use strict';
const WebSocket = require('ws');

const mode = process.argv[2];
if (mode === 'server') {
  const wss = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('listening', () => console.log(`port ${wss.address().port}`));
  wss.on('connection', (ws, req) => {
    ws.send(`auth ${req.headers['authorization'] || ''}`);
    ws.on('ping', (data) => console.log(`ping ${data.toString()}`));
    ws.on('message', (data, isBinary) => {
      const text = data.toString();
      if (!isBinary && text.startsWith('close ')) {
        const [, code, ...reason] = text.split(' ');
        ws.close(Number(code), reason.join(' '));
      } else if (!isBinary && text.startsWith('big ')) {
        ws.send('x'.repeat(Number(text.slice(4))));
      } else {
        ws.send(data, { binary: isBinary });
      }
    });
    ws.on('close', (code, reason) => console.log(`closed ${code} ${reason.toString()}`));
  });
} else if (mode === 'client') {
  const ws = new WebSocket(process.argv[3], { headers: { Authorization: 'Bearer tok' } });
  ws.on('open', () => {
    console.log('open');
    ws.send('hello');
    ws.send(Buffer.from([1, 2, 3]));
  });
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      console.log(`binary ${data.toString('hex')}`);
      ws.send('y'.repeat(40000));
    } else {
      console.log(`text ${data.toString()}`);
    }
  });
  ws.on('pong', () => console.log('pong'));
  ws.on('close', (code, reason) => {
    console.log(`closed ${code} ${reason.toString()}`);
    process.exit(0);
  });
  ws.on('error', (err) => console.log(`error ${err.message}`));
} else {
  console.error('usage: ws_peer.js server | client URL');
  process.exit(2);
}
