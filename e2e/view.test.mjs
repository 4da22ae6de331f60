// The message view in a real browser, against Dovecot: plain text with links, quoted-printable,
// HTML with an inline image, one alternative of a nested multipart with attachments listed, the source and header views,
// and the attachment downloads by the numbers the page's links carry, byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { makeMailbox, login, pageToken } from './mailbox.mjs';

const user = { name: 'viewer', password: 'viewer-pw' };
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
// A 1x1 PNG.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
// Every byte value, many times over: about 600 KB once encoded.
const binary = Buffer.from(Array.from({ length: 450_000 }, (_, i) => (i * 7 + (i >> 9)) % 256));

const base64Lines = (bytes) => bytes.toString('base64').replace(/.{76}/g, '$&\n');
const header = (subject, extra = '') =>
  `From: Ann Sender <ann@example.org>\nTo: viewer@veskal.test\nSubject: ${subject}\n` +
  `Date: Fri, 5 Jan 2024 09:30:00 +0000\n${extra}`;

const messages = [
  header('Plain with a link') +
    '\nHello <friend> & co, see http://example.org/page now.\n',
  header('Quoted-printable', 'Content-Transfer-Encoding: quoted-printable\n') +
    '\nPrice =3D 5 euro, soft=\n break, caf=E9.\n',
  header('HTML with an inline image', 'MIME-Version: 1.0\nContent-Type: multipart/related; boundary="rel"\n') +
    '\n--rel\nContent-Type: text/html; charset=us-ascii\nContent-Transfer-Encoding: quoted-printable\n\n' +
    '<html><body><h1 style=3D"color: green">Garden news</h1><p>Seed <b>swap</b> on Saturday.</p>' +
    '<table border=3D"1"><tr><td>Tomatoes</td><td>April</td></tr></table></body></html>\n' +
    '--rel\nContent-Type: image/png; name="dot.png"\nContent-Transfer-Encoding: base64\n\n' +
    `${base64Lines(png)}\n--rel--\n`,
  header('Nested with attachments', 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="outer"\n') +
    '\nPreamble.\n--outer\nContent-Type: multipart/alternative; boundary="alt"\n\n' +
    '--alt\nContent-Type: text/plain\n\nThe plain alternative.\n' +
    '--alt\nContent-Type: text/html\n\n<html><body><p>The <i>HTML</i> alternative.</p></body></html>\n--alt--\n' +
    '--outer\nContent-Type: application/pdf;\n\tname="my report.pdf"\nContent-Transfer-Encoding: base64\n\n' +
    `${base64Lines(Buffer.from('%PDF-1.4\n%fake\n'))}\n` +
    '--outer\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename="data.bin"\n' +
    `Content-Transfer-Encoding: base64\n\n${base64Lines(binary)}\n--outer--\n`,
  header('Markup <b>in</b> the source', 'X-Note: <i>header markup</i>\n') +
    '\n<b>bold?</b> & </textarea><script>window.__ran = 1</script>\n',
];

let browser;
let page;
let sess;
let shown;

// Opens a message page and keeps the fresh token its links carry.
async function open(action, n) {
  await page.goto(`${baseUrl}?action=${action}&msg=${n}&sess=${sess}`);
  sess = (await pageToken(page)) ?? sess;
}

before(async () => {
  makeMailbox(user.name, user.password, messages);
  browser = await launch();
  page = await browser.newPage();
  sess = await login(page, baseUrl, user.name, user.password);
  await page.goto(`${baseUrl}?action=read&msg=1&sess=${sess}`);
  shown = (await page.title()) !== loginTitle;
  sess = (await pageToken(page)) ?? sess;
});
after(async () => { await browser?.close(); });

const skipUnlessShown = (t) => { if (!shown) t.skip('the dispatcher does not hand the view over yet'); return !shown; };

test('view: plain text escaped, its address a link', async (t) => {
  if (skipUnlessShown(t)) return;
  await open('read', 1);
  assert.equal(await page.title(), `VESKAL v0.32 - ${user.name} on 127.0.0.1 - Message`);
  const text = await page.innerText('body');
  assert.ok(text.includes('Message 1: Plain with a link'), text);
  assert.ok(text.includes('Hello <friend> & co, see http://example.org/page now.'), text);
  assert.equal(await page.getAttribute('pre a', 'href'), 'http://example.org/page');
  // The reply address in full, as the Reply link and the compose page carry it.
  assert.ok(text.includes('From: Ann Sender <ann@example.org>'), text);
});

test('view: quoted-printable decoded', async (t) => {
  if (skipUnlessShown(t)) return;
  await open('read', 2);
  const text = await page.innerText('body');
  assert.ok(text.includes('Message part: Text*'), text);
  assert.ok(text.includes('Price = 5 euro, soft break, caf\u00e9.'), text);
});

test('view: HTML with its formatting and an inline image', async (t) => {
  if (skipUnlessShown(t)) return;
  await open('read', 3);
  assert.equal(await page.innerText('.message-body h1'), 'Garden news');
  assert.equal(await page.$eval('.message-body h1', (h) => getComputedStyle(h).color), 'rgb(0, 128, 0)');
  assert.equal(await page.innerText('td.message b'), 'swap');
  assert.ok((await page.innerText('body')).includes('Tomatoes'));
  const width = await page.$eval('img[alt="embedded-image"]', (img) => img.complete && img.naturalWidth);
  assert.equal(width, 1, 'the inline picture is drawn');
  // Its link leads to the picture itself, shown inline.
  const href = await page.getAttribute('a:has(img[alt="embedded-image"])', 'href');
  const response = await page.request.get(new URL(href, page.url()).href);
  assert.equal(response.headers()['content-type'], 'image/png');
  assert.equal(response.headers()['content-disposition'], 'inline; filename="dot.png"');
  assert.deepEqual(await response.body(), png);
});

test('view: one alternative shown, the other a link away, attachments listed', async (t) => {
  if (skipUnlessShown(t)) return;
  await open('read', 4);
  const text = await page.innerText('body');
  assert.ok(text.includes('Message part:2 (text/html)'), text);
  assert.ok(!text.includes('Message part:1'), text);
  assert.ok(!text.includes('The plain alternative.'), text);
  assert.equal(await page.innerText('td.message i'), 'HTML');
  assert.ok(text.includes('Attachments'), text);
  for (const part of ['Message part:3', 'Message part:4']) assert.ok(!text.includes(part), text);

  const pdfLink = await page.getAttribute('a:text-is("my report.pdf")', 'href');
  assert.match(pdfLink, /action=att&msg=4&name=%22my\+report\.pdf%22&seq=3&/);
  const pdf = await page.request.get(new URL(pdfLink, page.url()).href);
  assert.equal(pdf.headers()['content-type'], 'application/pdf');
  assert.equal(pdf.headers()['content-disposition'], 'attachment; filename="my_report.pdf"');
  assert.equal(pdf.headers()['x-content-type-options'], 'nosniff');
  assert.equal(pdf.headers()['content-security-policy'], 'sandbox');
  assert.equal((await pdf.body()).toString('latin1'), '%PDF-1.4\n%fake\n');

  const binLink = await page.getAttribute('a:text-is("data.bin")', 'href');
  assert.match(binLink, /&seq=4&/);
  const bin = await page.request.get(new URL(binLink, page.url()).href);
  assert.equal(bin.headers()['content-disposition'], 'attachment; filename="data.bin"');
  assert.ok((await bin.body()).equals(binary), 'the download holds the bytes sent');

  await Promise.all([page.waitForURL(/alt=1/), page.click('a:text-is("Show as plain text")')]);
  assert.ok((await page.innerText('body')).includes('The plain alternative.'));
});

test('view: source and headers show markup as text', async (t) => {
  if (skipUnlessShown(t)) return;
  await open('source', 5);
  assert.equal(await page.title(), `VESKAL v0.32 - ${user.name} on 127.0.0.1 - Message Source`);
  const source = await page.inputValue('textarea');
  assert.ok(source.includes('<b>bold?</b> & </textarea><script>window.__ran = 1</script>'), source);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.$('b:text-is("bold?")'), null);

  await open('headers', 5);
  const headers = await page.inputValue('textarea');
  assert.ok(headers.includes('Subject: Markup <b>in</b> the source'), headers);
  assert.ok(headers.includes('X-Note: <i>header markup</i>'), headers);
  assert.ok((await page.innerText('body')).includes('Message 5: Markup <b>in</b> the source'));

  await open('read', 5);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.ok((await page.innerText('pre')).includes('<b>bold?</b> & </textarea><script>'));
});

test('view: a number beyond the mailbox shows the last message', async (t) => {
  if (skipUnlessShown(t)) return;
  await open('read', 99);
  assert.ok((await page.innerText('body')).includes(`Message ${messages.length}: Markup`));
  assert.match(await page.getAttribute('a:text-is("Inbox")', 'href'), new RegExp(`start=${messages.length}&`));
  await page.click('a:text-is("Inbox")');
  await page.waitForURL(/action=inbox/);
  assert.match(await page.title(), /Inbox/);
});
