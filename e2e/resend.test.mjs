// Nothing typed is lost, in Chromium against Exim and Dovecot: Enter in a one-line field of the
// compose form does not send it (the text area still takes new lines), and a Send that arrives
// after the session ended (its time-out passed, or a logout in another tab) asks for the
// password again, keeps the form sealed in that page, asks again after a wrong password, and
// then delivers the text exactly as typed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';
import { withIni } from './faults/cgi.mjs';
import { login, pop3Messages, waitForText, stateDir } from './mailbox.mjs';

const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');
const unique = `${process.pid}-${Date.now()}`;
// Exim knows the users the servers started with: alice sends, bob receives.
const alice = { name: 'alice@veskal.test', password: 'alice-pw' };
const bob = { name: 'bob', password: 'bob-pw' };
const typed = 'Grüße – 日本語 Ελληνικά € 😀\n  two spaces, a tab\there, and <b>&amp;</b>\n';

// The first text part of a raw message (latin1 text) as Python's email package decodes it.
function plainBody(raw) {
  const reader = `
import email, sys
from email import policy
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)
sys.stdout.buffer.write(msg.get_body(preferencelist=('plain',)).get_content().encode('utf-8'))
`;
  const out = execFileSync('python3', ['-c', reader], { input: Buffer.from(raw, 'latin1'), timeout: 20_000 });
  return out.toString('utf8').replace(/\r\n/g, '\n');
}

async function copies(marker) {
  return (await pop3Messages(bob.name, bob.password)).filter((m) => m.includes(marker));
}

// Opens the compose form as alice and fills it; the token of the session.
async function compose(page, subject, text) {
  const token = await login(page, baseUrl, alice.name, alice.password);
  await page.goto(`${baseUrl}?action=send&sess=${token}`);
  await page.fill('input[name=emto]', 'bob@veskal.test');
  await page.fill('input[name=emsu]', subject);
  await page.fill('textarea[name=text]', text);
  return token;
}

// Clicks the page's Send button; the page that answers.
async function clickSend(page) {
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  return { title: await page.title(), text: await page.innerText('body'), html: await page.content() };
}

// The password page: host and user id shown, not editable; the message nowhere in the clear.
function assertPasswordPage(shown, subject) {
  assert.match(shown.text, /enter your password/i, shown.text);
  assert.match(shown.text, /127\.0\.0\.1/);
  assert.match(shown.text, /alice@veskal\.test/);
  assert.doesNotMatch(shown.html, /<input[^>]*type="text"/i);
  assert.ok(!shown.html.includes(subject) && !shown.html.includes('Ελληνικά'), 'the form shows in the clear');
}

// A wrong password first (the page asks again, the form still kept), then the right one.
async function answerPassword(page, subject) {
  await page.fill('input[name=password]', 'not-the-password');
  const again = await clickSend(page);
  assert.match(again.text, /Invalid userid\/password/, again.text);
  assertPasswordPage(again, subject);
  await page.fill('input[name=password]', alice.password);
  const sent = await clickSend(page);
  assert.equal(sent.title, 'Alert - Send Success', sent.text);
}

async function assertDeliveredOnce(subject) {
  const raw = await waitForText(bob.name, bob.password, subject);
  assert.ok(plainBody(raw).startsWith(typed.replace(/\n$/, '')), JSON.stringify(plainBody(raw)));
  assert.equal((await copies(subject)).length, 1);
}

let browser;

before(async () => {
  assert.ok(stateDir && baseUrl, 'VESKAL_STATE_DIR or VESKAL_URL is not set: run through scripts/servers/with-servers.sh (make e2e)');
  browser = await launch();
});
after(async () => { await browser?.close(); });

test('Enter in an address or subject field does not send; in the text it makes a new line', async () => {
  const page = await browser.newPage();
  const subject = `Enter guard ${unique}`;
  try {
    await compose(page, subject, 'first line');
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
    await page.fill('input[name=emcc]', 'bob@veskal.test');
    for (const name of ['emto', 'emcc', 'embc', 'emsu']) await page.press(`input[name=${name}]`, 'Enter');
    await page.waitForTimeout(1500);
    assert.deepEqual(posts, []);
    assert.match(page.url(), /action=send&/);
    assert.equal(await page.inputValue('input[name=emsu]'), subject);

    // Enter in the text area is a new line, and Send still sends.
    await page.click('textarea[name=text]');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('second line');
    assert.equal(await page.inputValue('textarea[name=text]'), 'first line\nsecond line');
    const sent = await clickSend(page);
    assert.equal(sent.title, 'Alert - Send Success', sent.text);
    const raw = await waitForText(bob.name, bob.password, subject);
    assert.ok(plainBody(raw).startsWith('first line\nsecond line'), plainBody(raw));
    assert.equal((await copies(subject)).length, 1, 'Enter sent a copy');
  } finally {
    await page.close();
  }
});

// Each way a session ends while the form is being written: `settings` for the INI file, and
// what happens between filling the form and pressing Send.
const endings = [
  {
    name: 'the session timed out',
    // Ten seconds is the shortest time-out the program takes.
    settings: { SessionTimeout: '10' },
    end: (page) => page.waitForTimeout(12_000),
  },
  {
    name: 'a logout in another tab',
    settings: {},
    end: async (page, token) => {
      const other = await browser.newPage();
      try {
        await other.goto(`${baseUrl}?action=logout&sess=${token}`);
      } finally {
        await other.close();
      }
    },
  },
];
for (const ending of endings) {
  test(`Send after ${ending.name} asks for the password and then delivers the text as typed`, async () => {
    const page = await browser.newPage();
    const subject = `After ${ending.name} ${unique}`;
    try {
      await withIni(iniFile, ending.settings, async () => {
        const token = await compose(page, subject, typed);
        await ending.end(page, token);
        const asked = await clickSend(page);
        assertPasswordPage(asked, subject);
        await answerPassword(page, subject);
      });
      await assertDeliveredOnce(subject);
    } finally {
      await page.close();
    }
  });
}
