// Failing mail servers, end to end: scripted POP3 and SMTP servers on 127.0.0.1 that close,
// stall, answer garbage or refuse at each step. Every request goes through Apache and, at the
// same time, straight to a copy of the program run as a child process, where the exit status
// can be seen. Each must end with the page the program names for that fault, within its
// time-outs, with exit status 0; Apache's error log must show no request process that died.
//
// The mail host comes from the login form (127.0.0.1); the ports come from VESKAL.ini, which
// the test points at its own servers and puts back when it ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { baseUrl } from './browser.mjs';
import { startPop3, message, STALL, CLOSE as POP3_CLOSE } from './faults/pop3.mjs';
import { startSmtp, STEPS, CLOSE as SMTP_CLOSE } from './faults/smtp.mjs';
import { DirectCgi, httpRequest, iniSet, loginFields, multipart, tokenOf } from './faults/cgi.mjs';

const stateDir = process.env.VESKAL_STATE_DIR;
const cgiDir = stateDir && path.join(stateDir, 'www/cgi-bin');
const iniFile = cgiDir && path.join(cgiDir, 'VESKAL.ini');
const errorLog = stateDir && path.join(stateDir, 'apache/logs/error.log');
const readTimeoutMs = 30_000;  // the program's longest wait for a server's next bytes
const sendFailed = (code) => `Message send failed (SMTP Code ${code}) - check your message and try again`;

let pop3;
let smtp;
let direct;
let savedIni;
let errorLogStart = 0;
const tokens = {};  // the session token of each way in: web (Apache) and direct

// Replaces the INI file the way the program writes it (new file, rename), keeping owner and mode.
function writeAtomically(file, content) {
  const old = fs.statSync(file);
  const temp = `${file}.faults-${process.pid}`;
  fs.writeFileSync(temp, content, { mode: old.mode & 0o777 });
  fs.chownSync(temp, old.uid, old.gid);
  fs.renameSync(temp, file);
}

before(async () => {
  assert.ok(stateDir && baseUrl, 'VESKAL_STATE_DIR is not set: run through scripts/servers/with-servers.sh (make e2e)');
  pop3 = await startPop3();
  smtp = await startSmtp();
  savedIni = fs.readFileSync(iniFile);
  let ini = savedIni.toString('latin1');
  ini = iniSet(ini, 'POPPort', pop3.port);
  ini = iniSet(ini, 'SMTPServer', '127.0.0.1');
  ini = iniSet(ini, 'SMTPPort', smtp.port);
  // The scripted servers speak plain POP3 and SMTP without a login.
  ini = iniSet(ini, 'POPSecurity', 'none');
  ini = iniSet(ini, 'SMTPSecurity', 'none');
  ini = iniSet(ini, 'SMTPAuth', 'no');
  writeAtomically(iniFile, Buffer.from(ini, 'latin1'));
  direct = new DirectCgi(path.join(cgiDir, 'veskal.cgi'), ini);
  errorLogStart = fs.existsSync(errorLog) ? fs.statSync(errorLog).size : 0;

  const form = multipart(loginFields('fault', 'fault-pw'));
  const [web, own] = await Promise.all([
    httpRequest(`${baseUrl}?action=login`, { method: 'POST', ...form }),
    direct.run({ query: 'action=login', method: 'POST', ...form }),
  ]);
  tokens.web = tokenOf(web.headers.location);
  tokens.direct = tokenOf(own.headers.location);
  assert.ok(tokens.web, `no token from the login through Apache: ${web.status} ${web.body}`);
  assert.ok(tokens.direct, `no token from the direct login: ${own.body}`);
  assert.equal(own.exitCode, 0);
});

after(async () => {
  if (savedIni) writeAtomically(iniFile, savedIni);
  direct?.remove();
  await pop3?.close();
  await smtp?.close();
});

// Sends one request both ways at once; `request(token)` gives the query and body. Checks what
// holds whatever the fault: a complete page, in time, from a process that exited 0. A page that
// a refused login ends inside the inbox stays unclosed by design: it ends with its message.
const pageEnd = /<\/html>\s*$/i;
async function both(request, limitMs, ends = pageEnd) {
  const webReq = request(tokens.web);
  const ownReq = request(tokens.direct);
  const [web, own] = await Promise.all([
    httpRequest(`${baseUrl}?${webReq.query}`, { ...webReq, timeoutMs: limitMs + 30_000 }),
    direct.run({ ...ownReq, timeoutMs: limitMs + 30_000 }),
  ]);
  assert.equal(own.timedOut, false, 'the request process was still running');
  assert.equal(own.signal, null, `the request process died of ${own.signal}`);
  assert.equal(own.exitCode, 0, 'exit status');
  assert.ok(own.ms < limitMs, `the direct run took ${own.ms} ms`);
  assert.equal(web.status, 200);
  assert.ok(web.complete, 'Apache ended the response early');
  assert.ok(web.ms < limitMs, `the request through Apache took ${web.ms} ms`);
  for (const r of [web, own]) assert.match(r.body, ends, `the page is cut short:\n${r.body.slice(-400)}`);
  return [web, own];
}

const inbox = (token) => ({ query: `action=inbox&start=0&sess=${token}` });
const includesBoth = (pages, text) => {
  for (const p of pages) assert.ok(p.body.includes(text), `"${text}" missing from:\n${p.body.slice(0, 3000)}`);
};

// ---- POP3 through the inbox ---------------------------------------------------------------

const twoMessages = [message('First one'), message('Second one')];
const messageEnd = /Logout<\/a>\n<\/b><\/center><\/font>$/;
const cannotConnect = () => `Can't connect to remote server 127.0.0.1 on port ${pop3.port}`;

// 200 KB of bytes that are not a reply: NUL, high bytes, bare CR, no line end at all.
const noise = Buffer.from(Array.from({ length: 200_000 }, (_, i) => [0, 0xff, 13, 0x2e, 0x41 + (i % 26)][i % 5]));

test('POP3 faults in the inbox: closes, garbage, refusals', async (t) => {
  const cases = [
    {
      name: 'closes before its greeting',
      script: { greeting: POP3_CLOSE },
      expect: (pages) => includesBoth(pages, cannotConnect()),
    },
    {
      name: 'sends 200 KB of noise without a line end as its greeting, then closes',
      script: { greeting: (s) => s.end(noise) },
      expect: (pages) => includesBoth(pages, cannotConnect()),
    },
    {
      name: 'closes after USER',
      script: { USER: POP3_CLOSE },
      expect: (pages) => includesBoth(pages, 'Invalid userid/password or mailserver is busy - refresh or retry (F5)'),
      ends: messageEnd,
    },
    {
      name: 'reports the mailbox locked',
      script: { PASS: '-ERR [IN-USE] Unable to lock maildrop\r\n' },
      expect: (pages) => includesBoth(pages, 'Remote mailbox is locked busy - refresh/retry (F5) in a few seconds'),
      ends: messageEnd,
    },
    {
      name: 'answers STAT with garbage',
      script: { mailbox: twoMessages, STAT: '\x00\xff?? 12x\r\n' },
      expect: (pages) => { includesBoth(pages, '<b>No Messages</b>'); includesBoth(pages, '&nbsp;0 messages'); },
    },
    {
      name: 'answers TOP with binary junk, a lone CR and dotted lines before its end',
      script: {
        mailbox: twoMessages,
        TOP: '+OK\r\nSubject: \x00\xff\xfe<b>x</b>\r\n\r\r\n..\r\n.x\r\nFrom\x00: a\r\n\r\n.\r\n',
      },
      expect: (pages) => {
        includesBoth(pages, '&nbsp;2 messages');
        for (const n of [1, 2]) includesBoth(pages, `action=read&msg=${n}&`);
        for (const p of pages) assert.ok(!p.body.includes('<b>x</b>'), 'junk reached the page unescaped');
      },
    },
    {
      name: 'closes in the middle of a TOP reply',
      script: { mailbox: twoMessages, TOP: (s) => s.end('+OK\r\nFrom: a@veskal.test\r\nSubject: Cut sh') },
      expect: (pages) => {
        includesBoth(pages, '&nbsp;2 messages');
        for (const n of [1, 2]) includesBoth(pages, `action=read&msg=${n}&`);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      pop3.use(c.script);
      c.expect(await both(inbox, 15_000, c.ends));
    });
  }
});

test('POP3 server that stalls', { timeout: 5 * readTimeoutMs + 60_000 }, async (t) => {
  await t.test('before its greeting: the connection error after the read time-out', async () => {
    pop3.use({ greeting: STALL });
    const pages = await both(inbox, readTimeoutMs + 15_000);
    includesBoth(pages, cannotConnect());
    for (const p of pages) assert.ok(p.ms >= readTimeoutMs - 1000, `gave up after ${p.ms} ms`);
  });
  await t.test('in the middle of a TOP reply and for good: the page after the time-outs', async () => {
    // The hung server answers nothing more, so the size fetch waits its time-out as well.
    pop3.use({ mailbox: [message('Stalled')], TOP: (s) => s.write('+OK\r\nFrom: a@veskal.test\r\n'), LIST: STALL, QUIT: STALL });
    const pages = await both(inbox, 2 * readTimeoutMs + 15_000);
    includesBoth(pages, '&nbsp;1 messages');
    includesBoth(pages, 'action=read&msg=1&');
  });
  await t.test('in the middle of RETR and for good: the message page after the read time-out', async (t2) => {
    if (!(await viewServed())) {
      t2.skip('the message view is not served yet');
      return;
    }
    pop3.use({ mailbox: [message('Stalled')], RETR: (s) => s.write('+OK\r\nFrom: a@veskal.test\r\n\r\nHalf'), QUIT: STALL });
    const pages = await both(read, readTimeoutMs + 15_000);
    includesBoth(pages, '<b>Message 1:</b> Stalled');
    for (const p of pages) assert.ok(p.ms >= readTimeoutMs - 1000, `gave up after ${p.ms} ms`);
  });
});

// ---- POP3 through the message view and the attachment download ------------------------------

// A multipart message whose last part, a nested multipart, is closed by no boundary.
const unterminated = message('Parts',
  'preamble\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\nFirst part text.\r\n' +
  '--XYZ\r\nContent-Type: multipart/alternative; boundary="IN"\r\n\r\n' +
  '--IN\r\nContent-Type: text/html\r\n\r\n<p>inner <script>alert(1)</script>html</p>\r\n' +
  '--IN\r\nContent-Type: text/plain\r\n\r\ninner plain, never closed\r\n',
  'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="XYZ"\r\n');
const cutRetr = (s) => s.end('+OK 300 octets\r\nFrom: a@veskal.test\r\nSubject: Parts\r\n\r\nHalf of the bo');
const read = (token) => ({ query: `action=read&msg=1&sess=${token}` });
const attachment = (seq) => (token) => ({ query: `action=att&msg=1&seq=${seq}&sess=${token}` });

// Whether the dispatcher hands "read" to the message view yet.
async function viewServed() {
  pop3.use({ mailbox: [message('Probe')] });
  return (await direct.run(read(tokens.direct))).body.includes('<b>Message 1:</b> Probe');
}

test('POP3 faults in the message view and the attachment download', async (t) => {
  if (!(await viewServed())) {
    t.skip('the message view is not served yet');
    return;
  }
  const cases = [
    {
      name: 'closes in the middle of RETR: the header summary, and no half body passed off as whole',
      script: { mailbox: [unterminated], RETR: cutRetr },
      request: read,
      expect: (pages) => {
        includesBoth(pages, '<b>Message 1:</b> Parts');
        for (const p of pages) assert.ok(!p.body.includes('Half of the bo'), 'a cut body was shown');
      },
    },
    {
      name: 'closes in the middle of RETR for a download: the empty-cache page',
      script: { mailbox: [unterminated], RETR: cutRetr },
      request: attachment(1),
      expect: (pages) => includesBoth(pages, 'Error: Local cache file is empty - try again'),
    },
    {
      name: 'sends a multipart message without its closing boundaries: the parts it closed',
      script: { mailbox: [unterminated] },
      request: read,
      expect: (pages) => {
        includesBoth(pages, '<b>Message 1:</b> Parts');
        includesBoth(pages, 'First part text.');
        for (const p of pages) assert.ok(!/<script>alert/i.test(p.body), 'active content reached the page');
      },
    },
    {
      name: 'answers RETR with junk: NUL and high bytes, markup, dotted lines',
      script: {
        mailbox: [message('Junk')],
        RETR: '+OK\r\nSubject: Junk\r\nContent-Type: text/plain\r\n\r\n\x00\xff<script>alert(1)</script>\r\n..\r\n.x\r\n\r\r\n.\r\n',
      },
      request: read,
      expect: (pages) => {
        includesBoth(pages, '<b>Message 1:</b> Junk');
        includesBoth(pages, '&lt;script&gt;alert(1)&lt;/script&gt;');
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      pop3.use(c.script);
      c.expect(await both(c.request, 15_000));
    });
  }
  await t.test('download of the closed part of an unterminated multipart message', async () => {
    pop3.use({ mailbox: [unterminated] });
    const pages = await both(attachment(1), 15_000, /First part text\.\r?\n?$/);
    for (const p of pages) assert.match(p.headers['content-type'], /^text\/plain/);
  });
});

// ---- SMTP through the send action ----------------------------------------------------------

const compose = (token) => ({
  query: `action=sendmail&sess=${token}`,
  method: 'POST',
  ...multipart({ emfr: 'fault@veskal.test', emto: 'someone@veskal.test', emsu: 'Fault test', text: 'Body line.\r\n' }),
});

// The code the page shows for a failure at each step: 421 for connection and greeting
// problems, 0 for a refused argument without a reply, 554 for data that got no answer,
// else the server's own code.
function expectedCode(step, reply) {
  if (reply === SMTP_CLOSE) return { greeting: 421, helo: 421, mail: 0, rcpt: 0, data: 554, end: 554 }[step];
  if (step === 'greeting' || step === 'helo') return 421;
  return Number(reply.slice(0, 3));
}

test('SMTP: a server that takes the message gives the success page', async () => {
  smtp.use({});
  const pages = await both(compose, 15_000);
  includesBoth(pages, 'The message was sent successfully');
  assert.equal(smtp.messages.length, 2);
});

test('SMTP faults: 421, 451, 554 or a closed connection at every step', async (t) => {
  const replies = ['421 4.3.2 shutting down', '451 4.3.0 local error', '554 5.7.1 refused', SMTP_CLOSE];
  for (const step of STEPS) {
    for (const reply of replies) {
      const label = reply === SMTP_CLOSE ? 'closes' : `answers ${reply.slice(0, 3)}`;
      await t.test(`${label} at ${step}`, async () => {
        smtp.use({ step, reply });
        const pages = await both(compose, 15_000);
        // A refused recipient is named with the server's reply (the transaction reset with RSET).
        includesBoth(pages, step === 'rcpt' && reply !== SMTP_CLOSE
          ? `refused these recipients, so the message was sent to nobody:<br>someone@veskal.test - ${reply}`
          : sendFailed(expectedCode(step, reply)));
        for (const p of pages) assert.ok(!p.body.includes('sent successfully'));
        // A refused DATA must not be followed by the message text read as commands.
        for (const line of smtp.commands) assert.match(line, /^(HELO |EHLO |MAIL FROM:|RCPT TO:|DATA$|RSET$|QUIT$)/i, line);
        assert.equal(smtp.messages.length, step === 'end' ? 2 : 0, 'messages taken');
      });
    }
  }
});

// ---- what the runs left behind ----------------------------------------------------------------

test('no request process died or is still running', async () => {
  const log = fs.existsSync(errorLog) ? fs.readFileSync(errorLog, 'latin1').slice(errorLogStart) : '';
  const deaths = log.split('\n').filter((l) =>
    /Premature end of script headers|End of script output before headers|segfault|Segmentation|AddressSanitizer|terminate called|Timeout waiting for output/i.test(l));
  assert.deepEqual(deaths, []);
  const running = fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      return exe.startsWith(cgiDir) || exe.startsWith(direct.dir);
    } catch {
      return false;
    }
  });
  assert.deepEqual(running, []);
});
