// Replying and forwarding in Chromium against Dovecot and Exim: a reply quotes the message it
// was started from even when another message was opened in between in a second tab, reply-all
// fills To and Cc from the original without the user's own address, Reply-To is honoured, and
// a forward of a message with an attachment delivers the attachment byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { makeMailbox, login, pageToken, waitForText } from './mailbox.mjs';

const unique = `${process.pid}-${Date.now()}`;
const user = { name: `rt${process.pid}`, password: 'reply-pw' };
const me = `${user.name}@veskal.test`;
const demo = { name: 'demo', password: 'demo' };

// 3000 bytes of every value, so that any change to a byte shows.
const binary = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff));

const messages = [
  `From: Ann Other <ann@example.org>\nTo: ${me}, bob@veskal.test\n` +
    `Cc: carol@example.org, ${user.name}@VESKAL.TEST\nSubject: First ${unique}\n` +
    'Date: Tue, 9 Jan 2024 10:00:00 +0100\nMessage-ID: <r1@example.org>\n\n' +
    'first message text\nits second line\n',
  `From: Dan <dan@example.org>\nReply-To: Replies <replies@example.org>\nTo: ${me}\n` +
    `Subject: Second ${unique}\nDate: Wed, 10 Jan 2024 10:00:00 +0100\nMessage-ID: <r2@example.org>\n\n` +
    'the second message\n',
  `From: alice@veskal.test\nTo: ${me}\nSubject: Attached ${unique}\n` +
    'Date: Thu, 11 Jan 2024 10:00:00 +0100\nMessage-ID: <r3@example.org>\nMIME-Version: 1.0\n' +
    'Content-Type: multipart/mixed; boundary="b3"\n\n--b3\nContent-Type: text/plain\n\nsee the file\n' +
    '--b3\nContent-Type: application/octet-stream; name="data.bin"\nContent-Transfer-Encoding: base64\n' +
    `Content-Disposition: attachment; filename="data.bin"\n\n${binary.toString('base64').replace(/.{76}/g, '$&\n')}\n` +
    '--b3--\n',
];

let browser;
let sess;

before(async () => {
  makeMailbox(user.name, user.password, messages);
  browser = await launch();
  const page = await browser.newPage();
  sess = await login(page, baseUrl, me, user.password);
  await page.close();
});
after(async () => { await browser?.close(); });

// A page of its own showing message n; the session stays valid as its tokens are renewed.
async function openMessage(n) {
  const page = await browser.newPage();
  await page.goto(`${baseUrl}?action=read&msg=${n}&sess=${sess}`);
  sess = (await pageToken(page)) ?? sess;
  return page;
}

async function click(page, linkText, url) {
  await Promise.all([page.waitForURL(url), page.click(`a:text-is("${linkText}")`)]);
  sess = (await pageToken(page)) ?? sess;
}

async function fields(page) {
  const value = (name) => page.inputValue(`[name=${name}]`);
  return { to: await value('emto'), cc: await value('emcc'), subject: await value('emsu'), text: await value('text') };
}

test('reply and reply-all quote the message replied to, whatever another tab viewed since', async () => {
  const first = await openMessage(1);
  const second = await openMessage(2);
  try {
    // The first tab's page was drawn before the second was viewed.
    await click(first, 'Reply', /action=reply/);
    const reply = await fields(first);
    assert.equal(reply.to, 'Ann Other <ann@example.org>');
    assert.equal(reply.cc, '');
    assert.equal(reply.subject, `Re: First ${unique}`);
    assert.equal(reply.text,
      '\nOn Tue, 9 Jan 2024 10:00:00 +0100, Ann Other wrote:\n> first message text\n> its second line\n');
    assert.deepEqual(await first.$$eval('select[name=emfr] option', (o) => o.map((e) => e.value)), [me]);

    await first.goBack();
    await click(first, 'Reply all', /action=reply&all=1/);
    const all = await fields(first);
    assert.equal(all.to, 'Ann Other <ann@example.org>');
    assert.equal(all.cc, 'bob@veskal.test, carol@example.org');
    assert.ok(all.text.includes('> first message text\n'), all.text);
    assert.ok(!all.text.includes('second message'), all.text);

    // The second tab quotes its own message, and its reply goes to the Reply-To address.
    await click(second, 'Reply', /action=reply/);
    const other = await fields(second);
    assert.equal(other.to, 'Replies <replies@example.org>');
    assert.ok(other.text.includes('Dan wrote:\n> the second message\n'), other.text);
    assert.ok(!other.text.includes('first message'), other.text);
  } finally {
    await first.close();
    await second.close();
  }
});

test('a reply started from the inbox quotes its message', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(`${baseUrl}?action=inbox&sess=${sess}`);
    await Promise.all([page.waitForURL(/action=reply/), page.click('a[title="Reply to this message"]:has-text("Dan")')]);
    sess = (await pageToken(page)) ?? sess;
    const reply = await fields(page);
    assert.equal(reply.subject, `Re: Second ${unique}`);
    assert.ok(reply.text.includes('> the second message\n'), reply.text);
  } finally {
    await page.close();
  }
});

test('a forward carries the original header lines and its attachment to the recipient', async () => {
  const page = await openMessage(3);
  try {
    await click(page, 'Forward', /action=forward/);
    const forward = await fields(page);
    assert.equal(forward.subject, `Fwd: Attached ${unique}`);
    assert.equal(forward.to, '');
    assert.ok(forward.text.startsWith('\n--- Original Message ---\n> From: alice@veskal.test\n' +
      `> Date: Thu, 11 Jan 2024 10:00:00 +0100\n> Subject: Attached ${unique}\n> To: ${me}\n> \n> see the file\n`),
    forward.text);

    // Listed beside the form like a file the user attached, with its size.
    const listed = await page.innerText('form');
    assert.match(listed, /data\.bin/, listed);

    await page.fill('input[name=emto]', 'demo@veskal.test');
    await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
    assert.equal(await page.title(), 'Alert - Send Success', await page.innerText('body'));

    const delivered = await waitForText(demo.name, demo.password, `Subject: Fwd: Attached ${unique}`);
    const part = delivered.split(/\r\n--[^\r\n]+\r\n/).find((p) => /name\*?=("?)data\.bin\1/i.test(p));
    assert.ok(part, `no data.bin part in:\n${delivered.slice(0, 3000)}`);
    const body = part.slice(part.indexOf('\r\n\r\n') + 4).split(/\r\n--/)[0];
    assert.ok(Buffer.from(body.replace(/\s+/g, ''), 'base64').equals(binary), 'the attachment arrives byte for byte');
  } finally {
    await page.close();
  }
});
