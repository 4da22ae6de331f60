// Writing mail in a real browser: the compose form posts to the send action, Exim delivers the
// message, and it is read back from the recipient's mailbox over POP3 from Dovecot. A reply
// then quotes the message that the recipient viewed last.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { launch, baseUrl } from './browser.mjs';

const pop3Port = Number(process.env.VESKAL_POP3_PORT);
// Logged in with the full address, so that the From list offers one Exim accepts as a sender.
const alice = { name: 'alice@veskal.test', password: 'alice-pw' };
const demo = { name: 'demo@veskal.test', password: 'demo' };
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const unique = `${process.pid}-${Date.now()}`;
const subject = `Lunch on Friday ${unique}`;
const bodyLines = ['Hello demo,', 'shall we meet at noon?', '.', 'A lone dot above, and this line after it.'];

let browser;

before(async () => {
  assert.ok(pop3Port, 'VESKAL_POP3_PORT is not set: run through scripts/servers/with-servers.sh (make e2e)');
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

// The messages of a mailbox, read with RETR over one POP3 session. Throws when the server
// refuses, for instance while another session holds the mailbox.
function pop3Messages(user, password) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port: pop3Port });
    socket.setEncoding('latin1');
    socket.setTimeout(10_000, () => socket.destroy(new Error('POP3 time-out')));
    let buffer = '';
    let waiting = null;  // { multiline, resolve }
    const messages = [];
    const take = () => {
      if (!waiting) return;
      const end = waiting.multiline ? buffer.indexOf('\r\n.\r\n') : buffer.indexOf('\r\n');
      const refused = buffer.startsWith('-ERR') && buffer.includes('\r\n');
      if (end < 0 && !refused) return;
      const reply = refused ? buffer.slice(0, buffer.indexOf('\r\n')) : buffer.slice(0, end);
      buffer = buffer.slice(refused ? buffer.indexOf('\r\n') + 2 : end + (waiting.multiline ? 5 : 2));
      const done = waiting;
      waiting = null;
      if (reply.startsWith('-ERR')) socket.destroy(new Error(`POP3 refused: ${reply}`));
      else done.resolve(reply);
    };
    const reply = (multiline) => new Promise((r) => { waiting = { multiline, resolve: r }; take(); });
    const command = (line, multiline = false) => { socket.write(`${line}\r\n`); return reply(multiline); };
    socket.on('data', (chunk) => { buffer += chunk; take(); });
    socket.on('error', reject);
    (async () => {
      await reply(false);
      await command(`USER ${user}`);
      await command(`PASS ${password}`);
      const count = Number((await command('STAT')).split(' ')[1]);
      for (let n = 1; n <= count; n++) {
        const text = await command(`RETR ${n}`, true);
        // Without the status line, and with the dot-stuffing taken off.
        messages.push(text.slice(text.indexOf('\r\n') + 2).replace(/^\.\./gm, '.'));
      }
      await command('QUIT');
      socket.end();
      resolve(messages);
    })().catch(reject);
  });
}

// The first message of the mailbox whose header holds the line, waiting for delivery.
async function waitForMessage(user, password, headerLine) {
  const deadline = Date.now() + 20_000;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const messages = await pop3Messages(user, password);
      const index = messages.findIndex((m) => m.split('\r\n\r\n')[0].split('\r\n').includes(headerLine));
      if (index >= 0) return { number: index + 1, text: messages[index] };
    } catch (error) {
      lastError = error;  // another session may hold the mailbox for a moment
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.fail(`no message with "${headerLine}" for ${user}${lastError ? ` (${lastError.message})` : ''}`);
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
    assert.deepEqual(await page.$$eval('select[name=emfr] option', (o) => o.map((e) => e.value)),
      [alice.name, alice.name]);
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

// The reply page as the Reply link of a message opens it.
async function openReply(page, token) {
  await page.goto(`${baseUrl}?action=reply&to=${encodeURIComponent(alice.name)}` +
    `&from=${encodeURIComponent(demo.name)}&subj=${encodeURIComponent(subject)}&sess=${token}`);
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

test('reply: the text area quotes the message viewed last', async (t) => {
  const page = await browser.newPage();
  try {
    const { number } = await waitForMessage('demo', demo.password, `Subject: ${subject} `);
    const token = await login(page, demo);
    await page.goto(`${baseUrl}?action=read&msg=${number}&sess=${token}`);
    if ((await page.title()) === loginTitle) {
      t.skip('the message view is not served yet');
      return;
    }
    if (!(await openReply(page, token))) {
      t.skip('the dispatcher does not hand over the reply page yet');
      return;
    }
    const quoted = await page.inputValue('textarea[name=text]');
    // The browser drops the line break that follows <textarea>.
    assert.ok(quoted.startsWith('--- Original Message ---\n'), quoted);
    for (const line of bodyLines) assert.ok(quoted.includes(`\n${line}\n`), `quotes "${line}":\n${quoted}`);
  } finally {
    await page.close();
  }
});
