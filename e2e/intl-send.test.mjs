// Sending text beyond ASCII end to end: the compose form is filled in Chromium with a subject,
// a To display name and a body in several scripts, Exim delivers the message, and it is read
// back over POP3 and parsed by Python's email package, which must give back exactly what was
// typed. Through the submission port (whose EHLO offers 8BITMIME) the body goes as 8bit;
// through the plain port, greeted with HELO, as quoted-printable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';
import { withIni } from './faults/cgi.mjs';
import { login, waitForText, stateDir } from './mailbox.mjs';

const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');
const typed = 'Grüße – 日本語 Ελληνικά € 😀';
const unique = `${process.pid}-${Date.now()}`;
// Exim knows the users the servers started with: alice sends, bob receives.
const alice = { name: 'alice@veskal.test', password: 'alice-pw' };
const bob = { name: 'bob', password: 'bob-pw' };

// Reads one message (its bytes as latin1 text) with email.policy.default. Display names are
// taken from it too, unless this Python has the parser fault of CPython issue gh-128110: its
// address parser keeps the white space between two adjacent encoded words of a display name
// as a space, where RFC 2047 section 6.2 drops it (unstructured fields such as Subject are
// read right). A name too long for one encoded word then reads with a space too many, so on
// such a Python the raw names are decoded with email.header instead, which follows the RFC.
const reader = `
import email, json, sys
from email import policy, utils
from email.header import decode_header, make_header
probe = email.message_from_bytes(b'To: =?UTF-8?Q?a?= =?UTF-8?Q?b?= <x@y.test>\\r\\n\\r\\n', policy=policy.default)
phrase_fault = probe['To'].addresses[0].display_name != 'ab'
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)
part = msg.get_body(preferencelist=('plain',))
if phrase_fault:
    raw_to = dict(msg.raw_items())['To']
    names = [str(make_header(decode_header(name))) for name, _ in utils.getaddresses([raw_to])]
else:
    names = [a.display_name for a in msg['To'].addresses]
print(json.dumps({
    'subject': str(msg['Subject']),
    'to': [[name, a.addr_spec] for name, a in zip(names, msg['To'].addresses)],
    'phrase_fault': phrase_fault,
    'mime_version': msg['MIME-Version'],
    'content_type': part.get_content_type(),
    'charset': part.get_content_charset(),
    'transfer': part['Content-Transfer-Encoding'],
    'body': part.get_content(),
    'defects': [type(d).__name__ for p in msg.walk() for d in p.defects] + [type(d).__name__ for h in ('Subject', 'To') for d in msg[h].defects],
}))
`;

function readWithPython(text) {
  const out = execFileSync('python3', ['-c', reader], { input: Buffer.from(text, 'latin1'), timeout: 20_000 });
  return JSON.parse(out.toString('utf8'));
}

let browser;

before(async () => {
  assert.ok(stateDir && baseUrl, 'VESKAL_STATE_DIR or VESKAL_URL is not set: run through scripts/servers/with-servers.sh (make e2e)');
  browser = await launch();
});
after(async () => { await browser?.close(); });

const cases = [
  { name: 'the submission port, as 8bit', settings: {}, transfer: '8bit' },
  {
    name: 'the plain port, as quoted-printable',
    settings: { SMTPPort: String(Number(process.env.VESKAL_SMTP_PORT)), SMTPSecurity: 'none', SMTPAuth: 'no' },
    transfer: 'quoted-printable',
  },
];
for (const c of cases) {
  test(`text beyond ASCII sent through ${c.name} reads back as typed`, async () => {
    const page = await browser.newPage();
    // The second line carries the marker that finds the message; it is ASCII, so it shows in the
    // raw text whatever the transfer encoding.
    const second = `Second line ${c.transfer} ${unique}`;
    try {
      await withIni(iniFile, c.settings, async () => {
        const token = await login(page, baseUrl, alice.name, alice.password);
        await page.goto(`${baseUrl}?action=send&sess=${token}`);
        assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Compose Message');
        await page.fill('input[name=emto]', `"${typed}" <bob@veskal.test>`);
        await page.fill('input[name=emsu]', typed);
        await page.fill('textarea[name=text]', `${typed}\n${second}`);
        await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit]')]);
        assert.equal(await page.title(), 'Alert - Send Success', await page.innerText('body'));
      });
      const raw = await waitForText(bob.name, bob.password, second);
      const header = raw.slice(0, raw.indexOf('\r\n\r\n'));
      // Headers in 7-bit ASCII, words and lines within their limits.
      assert.ok(!/[\x80-\xff]/.test(header), header);
      for (const line of header.split('\r\n')) assert.ok(line.length <= 998, line);

      const read = readWithPython(raw);
      assert.equal(read.subject, typed);
      assert.deepEqual(read.to, [[typed, 'bob@veskal.test']]);
      assert.equal(read.mime_version, '1.0');
      assert.equal(read.content_type, 'text/plain');
      assert.equal(read.charset, 'utf-8');
      assert.equal(read.transfer, c.transfer);
      const body = read.body.replace(/\r\n/g, '\n');
      assert.ok(body.startsWith(`${typed}\n${second}\n`), JSON.stringify(body));
      assert.deepEqual(read.defects, []);
    } finally {
      await page.close();
    }
  });
}
