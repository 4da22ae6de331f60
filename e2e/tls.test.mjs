// Secure connections end to end: the program logs in to the test Dovecot over STLS (its default
// for the plain POP3 port) and over POP3S, is turned away when told to speak plain POP3 (that
// Dovecot takes no login without TLS), and sends through Exim's submission port (STARTTLS, then
// AUTH) and its implicit-TLS port, the messages read back over POP3S from the recipient's
// mailbox. Each test changes VESKAL.ini only for itself and puts it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';
import { withIni } from './faults/cgi.mjs';
import { makeMailbox, waitForText, stateDir, caFile } from './mailbox.mjs';

const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');
const ports = {
  pop3: Number(process.env.VESKAL_POP3_PORT),
  pop3s: Number(process.env.VESKAL_POP3S_PORT),
  submission: Number(process.env.VESKAL_SUBMISSION_PORT),
  smtps: Number(process.env.VESKAL_SMTPS_PORT),
};
const refusedTitle = 'VESKAL v0.32 - Invalid userid/password or mailserver is busy - refresh or retry (F5) - POP Login Details';
const unique = `${process.pid}-${Date.now()}`;
const reader = { name: 'tlsreader', password: 'tlsreader-pw' };
const subjects = [`Over TLS, first ${unique}`, `Over TLS, second ${unique}`];
// Exim knows the users that the servers started with: demo sends, alice receives.
const demo = { name: 'demo', password: 'demo' };
const alice = { name: 'alice', password: 'alice-pw' };

let browser;

before(async () => {
  assert.ok(stateDir && baseUrl && ports.pop3s && ports.submission && ports.smtps,
    'VESKAL_STATE_DIR or the TLS ports are not set: run through scripts/servers/with-servers.sh (make e2e)');
  assert.ok(fs.existsSync(caFile), `no CA file at ${caFile}`);
  makeMailbox(reader.name, reader.password, subjects.map((subject, i) =>
    `From: Sender ${i} <sender${i}@example.org>\r\nTo: ${reader.name}@veskal.test\r\n` +
    `Subject: ${subject}\r\nDate: Mon, 4 Mar 2024 10:0${i}:00 +0000\r\n\r\nBody ${i}\r\n`));
  browser = await launch();
});
after(async () => { await browser?.close(); });

// Submits the login form; the token when the program let the user in, else null.
async function submitLogin(page, user) {
  // Beyond the program's own 30 s read time-out, so that a stalled dialogue shows its page.
  page.setDefaultTimeout(60_000);
  await page.goto(baseUrl);
  await page.fill('input[name=hostname]', '127.0.0.1');
  await page.fill('input[name=userid]', user.name);
  await page.fill('input[name=password]', user.password);
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  return /[?&]sess=([^&]*)/.exec(page.url())?.[1] ?? null;
}

// What the test Dovecot answers to USER/PASS on its plain port, before any STLS.
function plainLoginReply(user) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port: ports.pop3 });
    socket.setEncoding('latin1');
    socket.setTimeout(10_000, () => socket.destroy(new Error('POP3 time-out')));
    const lines = [];
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\r\n')) >= 0) {
        lines.push(buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
        if (lines.length === 1) socket.write(`USER ${user.name}\r\n`);
        if (lines.length === 2) socket.write(`PASS ${user.password}\r\n`);
        if (lines.length === 3) { socket.end('QUIT\r\n'); resolve(lines[2]); }
      }
    });
    socket.on('error', reject);
  });
}

const pop3Cases = [
  { name: 'STLS on the plain port (the default for it)', settings: {} },
  { name: 'POP3S', settings: { POPPort: ports.pop3s, POPSecurity: 'tls' } },
];
for (const c of pop3Cases) {
  test(`login and inbox over ${c.name}`, async () => {
    const page = await browser.newPage();
    try {
      await withIni(iniFile, c.settings, async () => {
        const token = await submitLogin(page, reader);
        assert.ok(token, `the login was refused: ${await page.title()}`);
        assert.equal(await page.title(), `VESKAL v0.32 - Inbox - ${reader.name} on 127.0.0.1`);
        const text = await page.innerText('body');
        for (const subject of subjects) assert.ok(text.includes(subject), `the inbox lists "${subject}":\n${text}`);
      });
    } finally {
      await page.close();
    }
  });
}

test('POPSecurity=none: the server refuses the plain login, and the program says so', async () => {
  // The servers' side first: without TLS this Dovecot turns the right password away.
  assert.match(await plainLoginReply(reader), /^-ERR/);
  const page = await browser.newPage();
  try {
    await withIni(iniFile, { POPSecurity: 'none' }, async () => {
      assert.equal(await submitLogin(page, reader), null, `no session without TLS: ${page.url()}`);
      assert.equal(await page.title(), refusedTitle);
    });
  } finally {
    await page.close();
  }
});

const smtpCases = [
  { name: 'the submission port (STARTTLS, then AUTH)', settings: {} },
  { name: 'the implicit-TLS port', settings: { SMTPPort: ports.smtps, SMTPSecurity: 'tls' } },
];
for (const c of smtpCases) {
  test(`send through ${c.name}: the message reaches the recipient`, async () => {
    const page = await browser.newPage();
    const subject = `Sent over ${c.name} ${unique}`;
    try {
      await withIni(iniFile, c.settings, async () => {
        // A user id without a domain: the sender's address takes MailDomain.
        const token = await submitLogin(page, demo);
        assert.ok(token, `the login was refused: ${await page.title()}`);
        await page.goto(`${baseUrl}?action=send&sess=${token}`);
        assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Compose Message');
        await page.fill('input[name=emto]', `${alice.name}@veskal.test`);
        await page.fill('input[name=emsu]', subject);
        await page.fill('textarea[name=text]', 'Sent with TLS and AUTH.');
        await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
        assert.equal(await page.title(), 'Alert - Send Success', await page.innerText('body'));
      });
      const text = await waitForText(alice.name, alice.password, subject);
      const header = text.slice(0, text.indexOf('\r\n\r\n'));
      assert.match(header, /^Return-path: <demo@veskal\.test>$/mi);
      // Exim writes "esmtpsa" for a message taken under TLS from an authenticated client.
      assert.match(header, /^\s+by mail\.veskal\.test with esmtpsa /m, header);
      assert.ok(text.includes('Sent with TLS and AUTH.'), text);
    } finally {
      await page.close();
    }
  });
}
