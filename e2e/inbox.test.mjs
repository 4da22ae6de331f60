// The inbox and the delete action in a real browser: paging through a mailbox of 60 messages
// newest and oldest first, one message deleted after its confirmation page and three with
// check boxes, and POP3 showing afterwards that exactly those four are gone.
//
// The mailbox belongs to a user of its own, added to Dovecot's user list for this run, so no
// other browser test changes it. The oldest-first pages need the setting in VESKAL.ini, which
// every request reads: the test puts the file back before it ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import tls from 'node:tls';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';
import { caFile, settleUsersFile } from './mailbox.mjs';

const stateDir = process.env.VESKAL_STATE_DIR;
// Read back over POP3S: the test Dovecot takes no login before TLS.
const pop3sPort = Number(process.env.VESKAL_POP3S_PORT);
const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');
const user = { name: 'pager', password: 'pager-pw' };
const total = 60;
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const notHandedOver = (action) => `the dispatcher does not hand the ${action} action over yet`;

let browser;
let page;
let subjects;  // subjects[n]: the subject of message n, as POP3 numbers them before any delete
let uids;      // uids[n]: its unique id
let inboxShown;

// ---- the mailbox -------------------------------------------------------------------------

// One POP3 session: run(command, multiline) sends a line and resolves with the reply (status
// line included); a "-ERR" reply rejects.
function pop3Session(work) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: pop3sPort, ca: fs.readFileSync(caFile) });
    socket.setEncoding('latin1');
    socket.setTimeout(10_000, () => socket.destroy(new Error('POP3 time-out')));
    let buffer = '';
    let waiting = null;
    const take = () => {
      if (!waiting) return;
      const lineEnd = buffer.indexOf('\r\n');
      if (lineEnd < 0) return;
      let end = lineEnd + 2;
      if (waiting.multiline && buffer.startsWith('+OK')) {
        const dot = buffer.indexOf('\r\n.\r\n', lineEnd - 2);
        if (dot < 0) return;
        end = dot + 5;
      }
      const reply = buffer.slice(0, end);
      buffer = buffer.slice(end);
      const done = waiting;
      waiting = null;
      if (reply.startsWith('-ERR')) done.reject(new Error(`POP3 refused: ${reply.trim()}`));
      else done.resolve(reply);
    };
    const next = (multiline) => new Promise((res, rej) => { waiting = { multiline, resolve: res, reject: rej }; take(); });
    const run = (line, multiline = false) => { socket.write(`${line}\r\n`); return next(multiline); };
    socket.on('data', (chunk) => { buffer += chunk; take(); });
    socket.on('error', reject);
    (async () => {
      await next(false);
      await run(`USER ${user.name}`);
      await run(`PASS ${user.password}`);
      const result = await work(run);
      await run('QUIT');
      socket.end();
      resolve(result);
    })().catch((error) => { socket.destroy(); reject(error); });
  });
}

// Number -> unique id, from UIDL.
async function listing() {
  return pop3Session(async (run) => {
    const ids = [];
    for (const line of (await run('UIDL', true)).split('\r\n').slice(1, -2)) {
      const [n, id] = line.split(' ');
      ids[Number(n)] = id;
    }
    return ids;
  });
}

// A new user in Dovecot's passwd-file (read afresh when it changes) with a Maildir of `total`
// messages written straight into cur/, owned like the other mailboxes.
function makeMailbox() {
  const usersFile = path.join(stateDir, 'dovecot/users');
  const lines = fs.readFileSync(usersFile, 'utf8').split('\n').filter((l) => l && !l.startsWith(`${user.name}:`));
  const [, , uid, gid] = lines[0].split(':');
  const home = path.join(stateDir, 'mail', user.name);
  fs.rmSync(home, { recursive: true, force: true });
  for (const dir of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(home, 'Maildir', dir), { recursive: true });
  for (let i = 1; i <= total; i++) {
    const n = String(i).padStart(2, '0');
    const message = `From: Sender ${n} <sender${n}@example.org>\r\nTo: ${user.name}@veskal.test\r\n` +
      `Subject: Paging test ${n}\r\nDate: Mon, ${1 + (i % 28)} Jan 2024 10:${n}:00 +0000\r\n\r\nBody of message ${n}.\r\n`;
    fs.writeFileSync(path.join(home, 'Maildir/cur', `${1700000000 + i}.M${i}P1.e2e:2,S`), message);
  }
  for (const p of [home, ...['', 'cur', 'new', 'tmp'].map((d) => path.join(home, 'Maildir', d))]) {
    fs.chownSync(p, Number(uid), Number(gid));
  }
  for (const f of fs.readdirSync(path.join(home, 'Maildir/cur'))) fs.chownSync(path.join(home, 'Maildir/cur', f), Number(uid), Number(gid));
  lines.push(`${user.name}:{PLAIN}${user.password}:${uid}:${gid}::${home}::`);
  fs.writeFileSync(usersFile, `${lines.join('\n')}\n`);
  settleUsersFile();
}

async function readMailbox() {
  const deadline = Date.now() + 20_000;
  for (;;) {
    try {
      return await pop3Session(async (run) => {
        const count = Number((await run('STAT')).split(' ')[1]);
        const found = [];
        for (let n = 1; n <= count; n++) found[n] = /^Subject: (.*)$/m.exec(await run(`TOP ${n} 0`, true))?.[1];
        return found;
      });
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// ---- the browser -------------------------------------------------------------------------

// Replaces the INI file the way the program writes it (new file, rename), keeping its owner.
function writeAtomically(file, content) {
  const old = fs.statSync(file);
  const temp = `${file}.e2e-${process.pid}`;
  fs.writeFileSync(temp, content, { mode: old.mode & 0o777 });
  fs.chownSync(temp, old.uid, old.gid);
  fs.renameSync(temp, file);
}

async function login() {
  await page.goto(baseUrl);
  await page.fill('input[name=hostname]', '127.0.0.1');
  await page.fill('input[name=userid]', user.name);
  await page.fill('input[name=password]', user.password);
  await Promise.all([page.waitForURL(/action=inbox/), page.click('input[type=submit]')]);
}

// The message rows of the page shown: number, subject, delete link and check box value.
async function rows() {
  return page.$$eval('tr:has(> td > input[type=checkbox])', (trs) => trs.map((tr) => {
    const cells = tr.querySelectorAll('td');
    return {
      number: Number(cells[0].textContent.replace(/\D/g, '')),
      subject: cells[1].textContent,
      uid: tr.querySelector('input[type=checkbox]')?.value,
    };
  }));
}

// Asserts that the page lists messages first..last (in that order) with their subjects.
async function expectPage(first, last, label) {
  const shown = await rows();
  const step = first <= last ? 1 : -1;
  const numbers = [];
  for (let n = first; n !== last + step; n += step) numbers.push(n);
  assert.deepEqual(shown.map((r) => r.number), numbers, label);
  assert.deepEqual(shown.map((r) => r.subject), numbers.map((n) => subjects[n]), label);
}

// The inbox from the given start, with the token of the page shown.
async function openInbox(start) {
  const sess = /[?&]sess=([^&]*)/.exec(page.url())?.[1];
  assert.ok(sess, `no token in ${page.url()}`);
  await page.goto(`${baseUrl}?action=inbox&start=${start}&sess=${sess}`);
}

// Clicks and waits for the page it leads to (the URL alone may not change).
async function navigate(click) {
  await Promise.all([page.waitForNavigation(), click()]);
}

async function follow(linkText) {
  await navigate(() => page.click(`a:text-is("${linkText}")`));
  assert.match(page.url(), /action=inbox/);
}

function statusLine(count) {
  return new RegExp(`${user.name} on 127\\.0\\.0\\.1:\\s${count} messages:\\sLast update: `);
}

before(async () => {
  assert.ok(stateDir && pop3sPort, 'VESKAL_STATE_DIR is not set: run through scripts/servers/with-servers.sh (make e2e)');
  makeMailbox();
  subjects = await readMailbox();
  assert.equal(subjects.length - 1, total, 'the mailbox holds every message written');
  uids = await listing();
  browser = await launch();
  page = await browser.newPage();
  await login();
  inboxShown = (await page.title()) !== loginTitle;
});
after(async () => { await browser?.close(); });

test('inbox: paging newest first', async (t) => {
  if (!inboxShown) return t.skip(notHandedOver('inbox'));
  assert.equal(await page.title(), `VESKAL v0.32 - Inbox - ${user.name} on 127.0.0.1`);
  assert.match(await page.innerText('body'), statusLine(total));
  await expectPage(60, 44, 'first page');
  await follow('Next\u00bb');
  await expectPage(43, 27, 'second page');
  await follow('Next\u00bb');
  await expectPage(26, 10, 'third page');
  // A start below the page size shows the oldest full page.
  await follow('Next\u00bb');
  await expectPage(17, 1, 'last page');
  await follow('\u00abPrev');
  await expectPage(34, 18, 'back one page');
  await follow('|\u00ab');
  await expectPage(60, 44, 'inbox start');
  await follow('\u00bb|');
  await expectPage(17, 1, 'inbox end');
  await follow('\u00ab|\u00bb');
  await expectPage(30, 14, 'inbox middle');
});

test('inbox: paging oldest first', async (t) => {
  if (!inboxShown) return t.skip(notHandedOver('inbox'));
  const ini = fs.readFileSync(iniFile, 'latin1');
  const lines = ini.split('\r\n').filter((l) => !/^NewMessagesFirst=/i.test(l));
  lines.splice(lines.indexOf('[Config]') + 1, 0, 'NewMessagesFirst=False');
  try {
    writeAtomically(iniFile, Buffer.from(lines.join('\r\n'), 'latin1'));
    await openInbox(0);
    await expectPage(1, 17, 'first page');
    await follow('Next\u00bb');
    await expectPage(18, 34, 'second page');
    await follow('Next\u00bb');
    await follow('Next\u00bb');
    await expectPage(52, 60, 'last page');
    await follow('\u00abPrev');
    await expectPage(35, 51, 'back one page');
    await follow('\u00bb|');
    await expectPage(44, 60, 'inbox end');
    await follow('\u00ab|\u00bb');
    await expectPage(30, 46, 'inbox middle');
  } finally {
    writeAtomically(iniFile, Buffer.from(ini, 'latin1'));
  }
  await openInbox(0);
  await expectPage(60, 44, 'newest first again');
});

test('delete: one message after its confirmation, three with check boxes; POP3 agrees', async (t) => {
  if (!inboxShown) return t.skip(notHandedOver('inbox'));
  // The delete link of message 50 leads to its confirmation page.
  const index = (await rows()).findIndex((row) => row.number === 50);
  assert.ok(index >= 0, 'message 50 is on the page');
  await Promise.all([page.waitForURL(/action=delete/),
    page.locator('tr:has(> td > input[type=checkbox])').nth(index).locator('a:text-is("Delete")').click()]);
  if (await page.title() === loginTitle) return t.skip(notHandedOver('delete'));
  assert.equal(await page.title(), 'Delete Message');
  const text = await page.innerText('body');
  assert.ok(text.includes('Click to confirm deletion of message 50'), text);
  assert.ok(text.includes(`Subject: ${subjects[50]}`), text);
  assert.ok(text.includes(`Sender: Sender ${subjects[50].slice(-2)}`), text);
  await navigate(() => page.click('a:has-text("Click to confirm")'));
  assert.match(await page.innerText('body'), statusLine(total - 1));

  // Three boxes of the page, then the "Checked" link, whose script asks first.
  const shown = await rows();
  const picked = [shown[1], shown[4], shown[9]];
  for (const row of picked) await page.check(`input[type=checkbox][name="${row.number}"]`);
  page.once('dialog', (dialog) => dialog.accept());
  await navigate(() => page.click('a:text-is("Checked")'));
  assert.match(await page.innerText('body'), statusLine(total - 4));

  const gone = new Set([uids[50], ...picked.map((row) => row.uid)]);
  assert.equal(gone.size, 4, 'four different messages were chosen');
  const left = (await listing()).filter(Boolean);
  assert.deepEqual(left, uids.filter((id) => id && !gone.has(id)));
  const leftSubjects = (await readMailbox()).filter(Boolean);
  const goneSubjects = [subjects[50], ...picked.map((row) => row.subject)];
  assert.deepEqual(leftSubjects, subjects.filter((s) => s && !goneSubjects.includes(s)));
});
