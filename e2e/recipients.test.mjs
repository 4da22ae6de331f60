// Several recipients through the compose form in Chromium, delivered by Exim and read back
// over POP3 from Dovecot: every address of To, Cc and Bcc gets one copy and no copy names the
// blind one; a recipient that Exim refuses (an unknown user of the test domain) stops the whole
// message, and the page names that recipient with Exim's reply.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { login, pop3Messages, waitForText, stateDir } from './mailbox.mjs';

// Exim knows the users the servers started with: alice sends, the others receive.
const alice = { name: 'alice@veskal.test', password: 'alice-pw' };
const users = { demo: 'demo', bob: 'bob-pw', sink: 'sink-pw' };
const unique = `${process.pid}-${Date.now()}`;

let browser;

before(async () => {
  assert.ok(stateDir && baseUrl, 'VESKAL_STATE_DIR or VESKAL_URL is not set: run through scripts/servers/with-servers.sh (make e2e)');
  browser = await launch();
});
after(async () => { await browser?.close(); });

// Fills the compose form as alice and sends it; the page that answers.
async function send(page, fields) {
  const token = await login(page, baseUrl, alice.name, alice.password);
  await page.goto(`${baseUrl}?action=send&sess=${token}`);
  for (const [name, value] of Object.entries(fields)) await page.fill(`[name=${name}]`, value);
  await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
  return { title: await page.title(), text: await page.innerText('body') };
}

async function copies(user, marker) {
  return (await pop3Messages(user, users[user])).filter((m) => m.includes(marker));
}

test('To, Cc and Bcc: each address gets exactly one copy, and no copy shows the blind one', async () => {
  const page = await browser.newPage();
  const marker = `Three recipients ${unique}`;
  try {
    const sent = await send(page, {
      emto: 'demo@veskal.test',
      emcc: '"Doe, Bob" <bob@veskal.test>; Team: DEMO <demo@VESKAL.TEST>;',
      embc: 'sink@veskal.test, bob@veskal.test',
      emsu: marker,
      text: `${marker}\nfor three`,
    });
    assert.equal(sent.title, 'Alert - Send Success', sent.text);
    for (const user of Object.keys(users)) await waitForText(user, users[user], marker);
    for (const user of Object.keys(users)) {
      const found = await copies(user, marker);
      assert.equal(found.length, 1, `${user} has ${found.length} copies`);
      const header = found[0].slice(0, found[0].indexOf('\r\n\r\n'));
      assert.match(header, /^To: demo@veskal\.test$/m);
      assert.match(header, /^Cc: "Doe, Bob" <bob@veskal\.test>$/m);
      assert.doesNotMatch(header, /^Bcc:/im);
      // Exim's own Envelope-to line names the mailbox it delivered to; nothing else may.
      const ours = found[0].split('\r\n').filter((l) => !l.startsWith('Envelope-to:')).join('\r\n');
      assert.ok(!ours.includes('sink@'), `${user}'s copy names the blind recipient:\n${header}`);
    }
  } finally {
    await page.close();
  }
});

test('a refused recipient among good ones: nothing is sent and the page names it', async () => {
  const page = await browser.newPage();
  const refused = `nobody-${unique}@veskal.test`;
  const marker = `Refused one ${unique}`;
  const later = `After the refusal ${unique}`;
  try {
    const sent = await send(page, {
      emto: `demo@veskal.test, ${refused}`, emcc: 'bob@veskal.test', emsu: marker, text: marker,
    });
    assert.equal(sent.title, 'VESKAL - Error Message', sent.text);
    assert.match(sent.text, /refused these recipients, so the message was sent to nobody/);
    assert.match(sent.text, new RegExp(`^${refused.replace(/[.]/g, '\\.')} - 5\\d\\d .+$`, 'm'), sent.text);
    assert.ok(!sent.text.includes('demo@veskal.test -') && !sent.text.includes('bob@veskal.test -'), sent.text);

    // A message sent after it arrives; had the refused one gone out, it would be there first.
    const next = await send(page, { emto: 'demo@veskal.test', emcc: 'bob@veskal.test', emsu: later, text: later });
    assert.equal(next.title, 'Alert - Send Success', next.text);
    for (const user of ['demo', 'bob']) {
      await waitForText(user, users[user], later);
      assert.equal((await copies(user, marker)).length, 0, `${user} got the refused message`);
    }
  } finally {
    await page.close();
  }
});
