// A TLS front for tests of HTTPS clients: terminates TLS with the given certificate and key and
// passes the bytes on to a plain TCP server on loopback, as a reverse proxy would.
//   node tls_front.js CERT KEY TARGET_PORT   listens on 127.0.0.1:0 and prints "port N".
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const [cert, key, target] = process.argv.slice(2);
const server = tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (sock) => {
  const up = net.connect(Number(target), '127.0.0.1');
  sock.pipe(up).pipe(sock);
  const end = () => { sock.destroy(); up.destroy(); };
  sock.on('error', end);
  up.on('error', end);
  sock.on('close', end);
  up.on('close', end);
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
