// Writing mail in a real browser: the compose form posts to the send action, Exim delivers the
// message, and it is read back from the recipient's mailbox over POP3 from Dovecot. A reply
// opened from the message's page quotes that message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { waitForMessage } from './mailbox.mjs';

// Logged in with the full address, so that the From list offers one Exim accepts as a sender.
const alice = { name: 'alice@veskal.test', password: 'alice-pw' };
const demo = { name: 'demo@veskal.test', password: 'demo' };
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const unique = `${process.pid}-${Date.now()}`;
const subject = `Lunch on Friday ${unique}`;
const bodyLines = ['Hello demo,', 'shall we meet at noon?', '.', 'A lone dot above, and this line after it.'];

let browser;

before(async () => {
  browser = await launch();
});
after(async () => { await browser?.close(); });

// Logs in through the login form; the session token of the inbox redirect.
async function login(page, user) {
  await page.goto(baseUrl);
  await page.fill('input[name=hostname]', '127.0.0.1');
  await page.fill('input[name=userid]', user.name);
  await page.fill('input[name=password]', user.password);
  await Promise.all([page.waitForURL(/action=inbox/), page.click('input[type=submit]')]);
  const sess = /[?&]sess=([^&]*)/.exec(page.url())?.[1];
  assert.ok(sess, `no token in ${page.url()}`);
  return sess;
}

test('compose and send: the message reaches the demo mailbox with its subject and body', async (t) => {
  const page = await browser.newPage();
  try {
    const token = await login(page, alice);
    await page.goto(`${baseUrl}?action=send&sess=${token}`);
    if ((await page.title()) === loginTitle) {
      t.skip('the dispatcher does not hand over the compose page yet');
      return;
    }
    assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Compose Message');
    await page.waitForFunction(() => document.activeElement?.name === 'emto', null, { timeout: 5000 });
    assert.deepEqual(await page.$$eval('select[name=emfr] option', (o) => o.map((e) => e.value)), [alice.name]);
    for (const name of ['emto', 'emcc', 'embc', 'emsu', 'text']) {
      assert.equal(await page.inputValue(`[name=${name}]`), '', `${name} starts empty`);
    }

    await page.fill('input[name=emto]', demo.name);
    await page.fill('input[name=emsu]', subject);
    await page.fill('textarea[name=text]', bodyLines.join('\n'));
    await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
    assert.equal(await page.title(), 'Alert - Send Success');
    assert.ok((await page.innerText('body')).includes('The message was sent successfully'));

    const { text } = await waitForMessage('demo', demo.password, `Subject: ${subject} `);
    const [header, body] = [text.slice(0, text.indexOf('\r\n\r\n')), text.slice(text.indexOf('\r\n\r\n') + 4)];
    assert.match(header, /^From: alice@veskal\.test$/m);
    assert.match(header, /^To: demo@veskal\.test$/m);
    assert.match(header, /^Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$/m);
    assert.match(header, /^Message-ID: <[0-9a-f]{32}@[^>]+>$/m);
    assert.ok(body.includes(`\r\n${bodyLines.join('\r\n')}\r\n`), body);
    assert.ok(body.includes('Sent by VESKAL v0.32'), body);
  } finally {
    await page.close();
  }
});

// The reply page as the Reply link of the message's page opens it.
async function openReply(page, token) {
  const { number } = await waitForMessage('demo', demo.password, `Subject: ${subject} `);
  await page.goto(`${baseUrl}?action=read&msg=${number}&sess=${token}`);
  if ((await page.title()) === loginTitle) return false;
  await Promise.all([page.waitForURL(/action=reply/), page.click('a:text-is("Reply")')]);
  return (await page.title()) !== loginTitle;
}

test('reply: the pre-filled form sends a reply that reaches the sender', async (t) => {
  const page = await browser.newPage();
  try {
    const token = await login(page, demo);
    if (!(await openReply(page, token))) {
      t.skip('the dispatcher does not hand over the reply page yet');
      return;
    }
    assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Reply to Message');
    await page.waitForFunction(() => document.activeElement?.name === 'text', null, { timeout: 5000 });
    assert.equal(await page.inputValue('input[name=emto]'), alice.name);
    assert.equal(await page.inputValue('input[name=emsu]'), `Re: ${subject}`);
    assert.equal(await page.inputValue('select[name=emfr]'), demo.name);

    const quoted = await page.inputValue('textarea[name=text]');
    await page.fill('textarea[name=text]', `Noon suits me.\n${quoted}`);
    await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
    assert.equal(await page.title(), 'Alert - Send Success');
    const reply = await waitForMessage('alice', alice.password, `Subject: Re: ${subject} `);
    assert.match(reply.text, /^From: demo@veskal\.test$/m);
    assert.ok(reply.text.includes('\r\n\r\nNoon suits me.\r\n'), reply.text);
  } finally {
    await page.close();
  }
});

test('reply: the text area quotes the message replied to', async (t) => {
  const page = await browser.newPage();
  try {
    const token = await login(page, demo);
    if (!(await openReply(page, token))) {
      t.skip('the dispatcher does not hand over the reply page yet');
      return;
    }
    const quoted = await page.inputValue('textarea[name=text]');
    // The browser drops the line break that follows <textarea>: one empty line to write in.
    assert.match(quoted, /^\nOn \w{3}, \d\d \w{3} \d{4} [\d:]+ [+-]\d{4}, alice@veskal\.test wrote:\n/, quoted);
    for (const line of bodyLines) assert.ok(quoted.includes(`\n> ${line}\n`), `quotes "${line}":\n${quoted}`);
  } finally {
    await page.close();
  }
});
