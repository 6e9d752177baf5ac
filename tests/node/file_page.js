// Drives headless Chromium through a device's file page for the file pages' browser test. The
// test serves the pages on a loopback port and speaks with this driver one JSON line at a time:
// it prints what the page shows and, at the marked points, waits for a word on stdin.
//
//   node file_page.js <base address> <form file> <first file> <second file> <screenshot path>
//
// Prints, in order: {"kind":"routes",...}, {"kind":"rows",...}, {"kind":"form",...},
// {"kind":"picked",...}, {"kind":"sending","n":1} (then waits for "pause"), {"kind":"paused",...} (waits for
// "resume"), {"kind":"landed","n":1}, {"kind":"sending","n":2}, {"kind":"landed","n":2}.
// Any of them may be {"kind":"skip"|"fail","why":"..."} instead.
'use strict';

const readline = require('readline');

const [base, formFile, firstFile, secondFile, shot] = process.argv.slice(2);
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const lines = readline.createInterface({ input: process.stdin });
const waiting = [];
const heard = [];
lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : heard.push(l)));
const hear = () => new Promise((ok) => (heard.length ? ok(heard.shift()) : waiting.push(ok)));

// The statuses of a navigation, redirects first.
async function statuses(page, path) {
  const resp = await page.goto(base + path);
  const chain = [];
  for (let req = resp.request().redirectedFrom(); req; req = req.redirectedFrom()) {
    const r = await req.response();
    chain.unshift(r.status());
  }
  chain.push(resp.status());
  return { path, chain, url: new URL(page.url()).pathname };
}

async function rows(page) {
  return page.$$eval('#rows li.row', (lis) => lis.map((li) => {
    const name = li.querySelector('.name');
    const size = li.querySelector('.size');
    return (name ? name.textContent : li.textContent) + '|' + (size ? size.textContent : '');
  }));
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
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    say({ kind: 'skip', why: 'chromium does not start: ' + String(e.message).split('\n')[0] });
    return;
  }
  try {
    // The addresses without a script: redirects and refusals as the browser sees them.
    const plain = await browser.newContext({ javaScriptEnabled: false });
    const p = await plain.newPage();
    const routes = [];
    for (const path of ['/', '/Downloads', '/downloads/', '/Downloads/etc/', '/Downloads/nothing']) {
      routes.push(await statuses(p, path));
    }
    say({ kind: 'routes', routes });

    await p.goto(base + '/Downloads/');
    await p.screenshot({ path: shot, fullPage: true });
    say({ kind: 'rows', rows: await rows(p), title: await p.title() });

    // The plain form, as a browser without scripts sends it.
    await p.setInputFiles('#files', formFile);
    const [resp] = await Promise.all([p.waitForNavigation(), p.click('button[type=submit]')]);
    const sent = resp.request().redirectedFrom();
    say({ kind: 'form', status: sent ? (await sent.response()).status() : resp.status(),
      url: new URL(p.url()).pathname, rows: await rows(p) });
    await plain.close();

    // The script: a resumable send, paused and resumed by its button.
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(base + '/Downloads/');
    // Scripted selection: a click on a row ticks it, and the download button fetches what is
    // ticked, as attachments.
    await page.click('li.row[data-get] .name >> text=b.txt');
    const count = await page.textContent('#count');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dlsel')]);
    const fs = require('fs');
    say({ kind: 'picked', count, file: download.suggestedFilename(),
      content: fs.readFileSync(await download.path(), 'utf8'),
      after: await page.textContent('#count') });
    await page.setInputFiles('#files', firstFile);
    say({ kind: 'sending', n: 1, bar: await page.$eval('#bar', (b) => b.className) });
    if ((await hear()) !== 'pause') throw new Error('expected pause');
    await page.click('#pause');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Paused');
    say({ kind: 'paused', label: await page.getAttribute('#pause', 'aria-label'),
      value: await page.$eval('#prog', (p) => p.value) });
    if ((await hear()) !== 'resume') throw new Error('expected resume');
    let loaded = page.waitForEvent('load', { timeout: 120000 });
    await page.click('#pause');
    await loaded;
    say({ kind: 'landed', n: 1, rows: await rows(page) });

    // Again, with the network cut under a running send: the script asks where the upload is
    // and goes on from there.
    if ((await hear()) !== 'next') throw new Error('expected next');
    loaded = page.waitForEvent('load', { timeout: 120000 });
    await page.setInputFiles('#files', secondFile);
    say({ kind: 'sending', n: 2 });
    await loaded;
    say({ kind: 'landed', n: 2, rows: await rows(page) });
  } catch (e) {
    say({ kind: 'fail', why: String(e && e.stack || e) });
  } finally {
    await browser.close();
    lines.close();
  }
}

main();
