// Drives headless Chromium for the loopback web API's browser test: a page holding an EventSource
// on the API's event stream reports every event it receives, with the page's own clock, one JSON
// line on stdout each.
//
//   node event_page.js <api address host:port> <token> follow|other
//
// follow: the page comes from the API's own origin; prints {"kind":"ready"}, then
// {"kind":"state","t":<ms>,"data":"..."} for each event (and {"kind":"error"} on an error) until
// its standard input closes.
// other: the same page from another origin; prints {"kind":"other","status":<n>}, the status the
// stream was answered with.
// Either may print {"kind":"skip"|"fail","why":"..."} instead.
'use strict';

const http = require('http');
const readline = require('readline');

const [addr, token, mode] = process.argv.slice(2);
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const page = (source) => `<!doctype html><meta charset="utf-8"><title>events</title>
<script>
const es = new EventSource(${JSON.stringify(source)});
es.addEventListener('state', (e) => window.report('state', Date.now(), e.data));
es.addEventListener('unavailable', (e) => window.report('unavailable', Date.now(), e.data));
es.onerror = () => window.report('error', Date.now(), String(es.readyState));
</script>`;

async function open(browser, origin, source, headers) {
  const context = await browser.newContext({ extraHTTPHeaders: headers });
  const p = await context.newPage();
  await p.exposeFunction('report', (kind, t, data) => say({ kind, t, data, origin }));
  await p.route(origin + '/page', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: page(source) }));
  return { context, page: p };
}

async function main() {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    say({ kind: 'skip', why: 'playwright-core is not installed in tests/node (run scripts/setup)' });
    return;
  }
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--host-resolver-rules=MAP other.test 127.0.0.1', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    say({ kind: 'skip', why: 'chromium does not start: ' + String(e.message).split('\n')[0] });
    return;
  }
  const api = 'http://' + addr;
  if (mode === 'other') {
    // The page from a name that is not the loopback's (the browser resolves it to the loopback
    // and sends it as the origin), served for real from a loopback port of its own.
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page(api + '/v1/events'));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const origin = 'http://other.test:' + server.address().port;
    const context = await browser.newContext();
    const other = { context, page: await context.newPage() };
    await other.page.exposeFunction('report', (kind, t, data) => say({ kind, t, data, origin }));
    // A refused cross-origin answer reaches the page only as a failure; the status the server
    // sent is read from the browser's network log.
    const cdp = await other.context.newCDPSession(other.page);
    await cdp.send('Network.enable');
    // The browser sends a request's extra information on its own schedule, so it may come
    // before the request it belongs to: whichever of the two arrives second settles it.
    const urls = new Map();
    const statuses = new Map();
    const answered = new Promise((resolve) => {
      const settle = (id) => {
        const u = urls.get(id);
        if (u && u.includes('/v1/events') && statuses.has(id)) resolve(statuses.get(id));
      };
      cdp.on('Network.requestWillBeSent', (e) => {
        urls.set(e.requestId, e.request.url);
        settle(e.requestId);
      });
      cdp.on('Network.responseReceivedExtraInfo', (e) => {
        statuses.set(e.requestId, e.statusCode);
        settle(e.requestId);
      });
      cdp.on('Network.responseReceived', (e) => {
        if (e.response.url.includes('/v1/events')) resolve(e.response.status);
      });
    });
    await other.page.goto(origin + '/page');
    // Bounded, so that a browser that never reports the status says what it did see.
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 30000); });
    const status = await Promise.race([answered, late]);
    clearTimeout(timer);
    if (status === null) {
      say({ kind: 'fail', why: 'no status for the stream in 30 s', urls: [...urls.values()],
        statuses: [...statuses.values()] });
    } else {
      say({ kind: 'other', status });
    }
    server.close();
  } else {
    // The page comes from the API's own origin, so its stream is a same-origin request; the
    // browser sends the token on every request of this context.
    const own = await open(browser, api, '/v1/events', { Authorization: 'Bearer ' + token });
    await own.page.goto(api + '/page');
    say({ kind: 'ready' });
    const rl = readline.createInterface({ input: process.stdin });
    for await (const line of rl) void line;
  }
  await browser.close();
}

main().then(() => process.exit(0), (e) => {
  say({ kind: 'fail', why: String(e && e.stack || e) });
  process.exit(0);
});
