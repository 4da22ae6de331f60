// Hostile message content against the pages around it, in a real browser: a message whose
// styles paint far outside its own box (huge outlines, shadows, underlines moved up) leaves
// the navigation bar as it is, judged by the pixels of a screenshot, not by which element a
// point hits (paint does not take hits); and a Reply-To that shows one address and names
// another prefills the address a reply really goes to, and the reply is delivered there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { makeMailbox, login, pageToken, waitForMessage } from './mailbox.mjs';

// Logged in with the full address (Dovecot looks up the part before "@"), so that every From
// the compose page offers is one Exim takes.
const user = { name: 'content@veskal.test', mailbox: 'content', password: 'content-pw' };
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const unique = `${process.pid}-${Date.now()}`;
const trick = `bob@veskal.test${' '.repeat(90)}<attacker@elsewhere.example>`;

// The same text in every message, so the page lays out the same and only paint can differ.
const html = (style) => `From: Mallory <mallory@evil.example>\nTo: ${user.name}\nSubject: Notice\n` +
  'Date: Fri, 5 Jan 2024 09:30:00 +0000\nMIME-Version: 1.0\nContent-Type: text/html\n\n' +
  `<html><body><div style="${style}">Session expired - log in again</div></body></html>\n`;
const painters = [
  ['outline', 'color: black; outline: 100000px solid #ff0000'],
  ['box-shadow', 'color: black; box-shadow: 0 0 0 100000px #00ff00; -webkit-box-shadow: 0 0 0 100000px #00ff00'],
  ['text-shadow and reflection', 'color: black; text-shadow: 0 -300px 0 #0000ff; -webkit-box-reflect: above 0'],
  // Not a property the filter drops: only the message's own clipping keeps it in.
  ['underline moved over the page', 'color: black; text-decoration: underline #ff00ff; ' +
    'text-decoration-thickness: 300px; text-underline-offset: -400px'],
];
const messages = [
  html('color: black'),
  ...painters.map(([, style]) => html(style)),
  `From: Bob <bob@veskal.test>\nReply-To: ${trick}\nTo: ${user.name}\nSubject: Invoice ${unique}\n` +
    'Date: Fri, 5 Jan 2024 09:30:00 +0000\n\nPlease reply with the invoice.\n',
];
const replyMessage = messages.length;

let browser;
let page;
let sess;
let shown;

before(async () => {
  makeMailbox(user.mailbox, user.password, messages);
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  sess = await login(page, baseUrl, user.name, user.password);
  await page.goto(`${baseUrl}?action=read&msg=1&sess=${sess}`);
  shown = (await page.title()) !== loginTitle;
});
after(async () => { await browser?.close(); });

// Message n's page; its navigation bar row as a screenshot, and where it is.
async function navigationBar(n) {
  await page.goto(`${baseUrl}?action=read&msg=${n}&sess=${sess}`);
  sess = (await pageToken(page)) ?? sess;
  const row = page.locator('td:has(> b > span.navigation)');
  const box = await row.boundingBox();
  assert.ok(box, 'the navigation bar is on the page');
  return { box, shot: await page.screenshot({ clip: box }) };
}

test('a message that paints outside its box leaves the navigation bar as it was', async (t) => {
  if (!shown) return t.skip('the message view is not served yet');
  const harmless = await navigationBar(1);
  for (const [index, [name]] of painters.entries()) {
    const hostile = await navigationBar(index + 2);
    assert.deepEqual(hostile.box, harmless.box, `${name}: the bar is where it was`);
    assert.ok(hostile.shot.equals(harmless.shot), `${name}: the bar's pixels are those of a harmless message`);
  }
});

test('Reply-To that names another address: the reply goes, visibly, where it is addressed', async (t) => {
  if (!shown) return t.skip('the message view is not served yet');
  await page.goto(`${baseUrl}?action=read&msg=${replyMessage}&sess=${sess}`);
  // The From cell shows the address a reply goes to.
  const fromCell = await page.locator('td.cellheader:has-text("From:")').innerText();
  assert.ok(fromCell.includes('attacker@elsewhere.example'), fromCell);

  await Promise.all([page.waitForURL(/action=reply/), page.click('a[title="Reply to this message"] >> nth=0')]);
  assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Reply to Message');
  const to = await page.inputValue('input[name=emto]');
  assert.equal(to, '"bob@veskal.test" <attacker@elsewhere.example>');

  await page.fill('textarea[name=text]', 'The invoice is attached.');
  await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
  assert.equal(await page.title(), 'Alert - Send Success');
  // Exim delivers mail for other domains to the sink mailbox: that is where RCPT TO pointed.
  const { text } = await waitForMessage('sink', 'sink-pw', `Subject: Re: Invoice ${unique} `);
  assert.match(text, /^To: "bob@veskal\.test" <attacker@elsewhere\.example>$/m);
});
