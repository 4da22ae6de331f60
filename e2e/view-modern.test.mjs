// The message view of today's mail in a real browser, against Dovecot: remote images stay
// unloaded until asked for (every request that would leave 127.0.0.1 is caught and aborted,
// never sent), a picture named with cid: drawn in its place, a large CSV attachment only
// listed for download, and a long plain-text link linked whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { makeMailbox, login, pageToken } from './mailbox.mjs';

const user = { name: 'modern', password: 'modern-pw' };
// A 1x1 PNG.
const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
// About 2.8 MB of CSV, as the demo's export.
const csv = ['timestamp,sensor,temperature_c,humidity_pct',
  ...Array.from({ length: 70_000 }, (_, i) => `2024-01-01T00:00:${String(i % 60).padStart(2, '0')},sensor-${i % 17},` +
    `${(12 + (i % 113) / 10).toFixed(2)},${(40 + (i % 397) / 10).toFixed(1)}`)].join('\n') + '\n';
const base64Lines = (text) => Buffer.from(text).toString('base64').replace(/.{76}/g, '$&\n');
// Addresses of the documentation range: nothing is ever sent there, the route aborts them.
const pixel = 'http://192.0.2.1/pixel.gif?id=42';
const longLink = `https://192.0.2.2/track?u=${'a1b2c3d4'.repeat(80)}&end=1`;
const header = (subject, extra) =>
  `From: Shop <news@shop.example>\nTo: modern@veskal.test\nSubject: ${subject}\n` +
  `Date: Fri, 5 Jan 2024 09:30:00 +0000\nMIME-Version: 1.0\n${extra}`;

const messages = [
  header('Newsletter', 'Content-Type: multipart/alternative; boundary="nl"\n') +
    `\n--nl\nContent-Type: text/plain\n\nOffers: ${longLink}\nThanks.\n` +
    '--nl\nContent-Type: text/html\n\n<html><body><p>Our <a href="https://192.0.2.2/offers">offers</a></p>' +
    `<img src="${pixel}" width="1" height="1" alt=""></body></html>\n--nl--\n`,
  header('Sensor export', 'Content-Type: multipart/mixed; boundary="exp"\n') +
    '\n--exp\nContent-Type: text/plain; charset=us-ascii\n\nThe export is attached (sensors-q1.csv).\n\n' +
    '--exp\nContent-Type: text/csv; name="sensors-q1.csv"\n' +
    'Content-Disposition: attachment; filename="sensors-q1.csv"\nContent-Transfer-Encoding: base64\n\n' +
    `${base64Lines(csv)}\n--exp--\n`,
  header('Chart', 'Content-Type: multipart/alternative; boundary="A1"\n') +
    '\n--A1\nContent-Type: text/plain\n\nSee the chart.\n' +
    '--A1\nContent-Type: multipart/related; type="text/html"; boundary="R2"\n\n' +
    '--R2\nContent-Type: text/html\n\n<html><body>See the chart.<img src="cid:chart.1@example" alt="chart"></body></html>\n' +
    '--R2\nContent-Type: image/png; name="chart.png"\nContent-ID: <chart.1@example>\n' +
    `Content-Transfer-Encoding: base64\n\n${png}\n--R2--\n\n--A1--\n`,
];

let browser;
let page;
let sess;
const offServer = [];

async function open(n, extra = '') {
  await page.goto(`${baseUrl}?action=read&msg=${n}${extra}&sess=${sess}`);
  sess = (await pageToken(page)) ?? sess;
}

before(async () => {
  makeMailbox(user.name, user.password, messages);
  browser = await launch();
  page = await browser.newPage();
  // Only the demo server is ever reached; anything else is noted and aborted.
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    offServer.push(url.href);
    return route.abort();
  });
  sess = await login(page, baseUrl, user.name, user.password);
});
after(async () => { await browser?.close(); });

test('remote images: nothing is fetched off the server until "Show remote images"', async () => {
  offServer.length = 0;
  await open(1);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(offServer, []);
  const text = await page.innerText('body');
  assert.ok(text.includes('1 remote image was blocked.'), text);
  // Links still work; the plain text is one click away.
  assert.equal(await page.getAttribute('a:text-is("offers")', 'href'), 'https://192.0.2.2/offers');
  assert.ok(text.includes('Show as plain text'), text);

  await Promise.all([page.waitForURL(/remote=1/), page.click('a:text-is("Show remote images")')]);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(offServer, [pixel]);
  assert.ok(!(await page.innerText('body')).includes('remote image was blocked'));
  // The flag lives in the link only: the next view blocks again.
  offServer.length = 0;
  await open(1);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(offServer, []);
});

test('plain text: a long link is linked whole and wrapped for display only', async () => {
  await open(1);
  await Promise.all([page.waitForURL(/alt=1/), page.click('a:text-is("Show as plain text")')]);
  assert.equal(await page.getAttribute('pre a', 'href'), longLink);
  assert.equal(await page.innerText('pre a'), longLink);
  const width = await page.$eval('pre a', (a) => a.getBoundingClientRect().width);
  assert.ok(width <= await page.evaluate(() => document.documentElement.clientWidth), `the link is ${width}px wide`);
  assert.ok((await page.innerText('body')).includes('Show as HTML'));
});

test('a CSV attachment is listed for download, the page stays small', async () => {
  await open(2);
  const response = await page.request.get(page.url());
  const html = await response.body();
  assert.ok(html.length < 20_000, `the page is ${html.length} bytes`);
  const text = await page.innerText('body');
  assert.ok(text.includes('The export is attached'), text);
  assert.ok(!text.includes('timestamp,sensor'));
  const href = await page.getAttribute('a:text-is("sensors-q1.csv")', 'href');
  const download = await page.request.get(new URL(href, page.url()).href);
  assert.equal((await download.body()).toString(), csv);
});

test('a picture named with cid: is drawn in place and not repeated', async () => {
  offServer.length = 0;
  await open(3);
  const width = await page.$eval('.message-body img[alt="chart"]', (img) => img.complete && img.naturalWidth);
  assert.equal(width, 1);
  const text = await page.innerText('body');
  assert.ok(!text.includes('Message part:3'), text);
  assert.ok(!text.includes('Attachments'), text);
  assert.deepEqual(offServer, []);
});
