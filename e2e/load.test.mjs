// Load through Apache: 8 clients (LOAD_CLIENTS) at once for a bounded run (LOAD_SECONDS, default 20), each
// with a mailbox of its own in Dovecot, mixing logins, inbox pages, message views and settings
// updates. Every response must be complete and the page it should be; afterwards no request
// process may be left, the INI file must read cleanly with every setting and every user's
// logout flag in place, and the event log must be made of whole lines. Prints the throughput
// and the error count.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { baseUrl } from './browser.mjs';
import { httpRequest, iniSet, loginFields, multipart, tokenOf } from './faults/cgi.mjs';
import { settleUsersFile } from './mailbox.mjs';

const stateDir = process.env.VESKAL_STATE_DIR;
const cgiDir = stateDir && path.join(stateDir, 'www/cgi-bin');
const iniFile = cgiDir && path.join(cgiDir, 'VESKAL.ini');
const logFile = cgiDir && path.join(cgiDir, 'VESKAL.csv');
const usersFile = stateDir && path.join(stateDir, 'dovecot/users');
const errorLog = stateDir && path.join(stateDir, 'apache/logs/error.log');
const seconds = Number(process.env.LOAD_SECONDS || 20);
const clients = Number(process.env.LOAD_CLIENTS || 8);
const messages = 5;
const users = Array.from({ length: clients }, (_, i) => ({ name: `load${i + 1}`, password: `load${i + 1}-pw` }));
const subjectOf = (user, n) => `Load ${n} of ${user.name}`;

// What the settings updates post, by turn; every value stays one the other clients can live with.
const updates = [
  { inr: '3', mll: '70', ars: '300', nmf: 'on' },
  { inr: '4', mll: '80', ars: '240' },
  { inr: '5', mll: '90', ars: '180', nmf: 'on', spt: 'on' },
];
// The keys the settings update writes; each must be in [Config] after the run.
const setupKeys = ['IPFilter', 'POPPort', 'IPBlockFile', 'SpamBlockFile', 'AddressBlockFile', 'CSSFile', 'InboxRows',
  'AutoRefreshSecs', 'MaxLineLength', 'SessionTimeout', 'AutoPurge', 'NewMessagesFirst', 'ScreenResolution',
  'RemoveSPAMTags'];

let savedIni;
let savedUsers;
let errorLogStart = 0;

function writeAtomically(file, content) {
  const old = fs.statSync(file);
  const temp = `${file}.load-${process.pid}`;
  fs.writeFileSync(temp, content, { mode: old.mode & 0o777 });
  fs.chownSync(temp, old.uid, old.gid);
  fs.renameSync(temp, file);
}

// Mailboxes written straight into Maildir/cur, owned like the others, and the users added to
// Dovecot's passwd-file, which it reads afresh when it changes.
function makeMailboxes() {
  const lines = savedUsers.split('\n').filter((l) => l && !users.some((u) => l.startsWith(`${u.name}:`)));
  const [, , uid, gid] = lines[0].split(':');
  for (const user of users) {
    const home = path.join(stateDir, 'mail', user.name);
    fs.rmSync(home, { recursive: true, force: true });
    for (const dir of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(home, 'Maildir', dir), { recursive: true });
    for (let n = 1; n <= messages; n++) {
      const text = `From: Loader <loader@veskal.test>\r\nTo: ${user.name}@veskal.test\r\nSubject: ${subjectOf(user, n)}\r\n` +
        `Date: Tue, ${n} Jan 2024 09:00:00 +0000\r\n\r\nBody ${n} for ${user.name}.\r\n`;
      fs.writeFileSync(path.join(home, 'Maildir/cur', `${1710000000 + n}.M${n}P1.load:2,S`), text);
    }
    for (const dir of ['', 'Maildir', 'Maildir/cur', 'Maildir/new', 'Maildir/tmp']) {
      fs.chownSync(path.join(home, dir), Number(uid), Number(gid));
    }
    for (const f of fs.readdirSync(path.join(home, 'Maildir/cur'))) {
      fs.chownSync(path.join(home, 'Maildir/cur', f), Number(uid), Number(gid));
    }
    lines.push(`${user.name}:{PLAIN}${user.password}:${uid}:${gid}::${home}::`);
  }
  fs.writeFileSync(usersFile, `${lines.join('\n')}\n`);
}

before(() => {
  assert.ok(stateDir && baseUrl, 'VESKAL_STATE_DIR is not set: run through scripts/servers/with-servers.sh (make e2e)');
  savedIni = fs.readFileSync(iniFile);
  savedUsers = fs.readFileSync(usersFile, 'utf8');
  errorLogStart = fs.existsSync(errorLog) ? fs.statSync(errorLog).size : 0;
  makeMailboxes();
  settleUsersFile();
  // The settings updates are an administrator's: the load users are named for the run.
  const admins = users.map((u) => `${u.name}@127.0.0.1`).join(' ');
  writeAtomically(iniFile, Buffer.from(iniSet(savedIni.toString('latin1'), 'Admins', admins), 'latin1'));
});

after(() => {
  if (savedIni) writeAtomically(iniFile, savedIni);
  if (savedUsers) fs.writeFileSync(usersFile, savedUsers);
  for (const user of users) fs.rmSync(path.join(stateDir, 'mail', user.name), { recursive: true, force: true });
});

// ---- one client --------------------------------------------------------------------------

const complete = (r) => r.complete && /<\/html>\s*$/i.test(r.body);

// Each step returns a fault description, or null when the response is the right one.
async function login(user, state) {
  const r = await httpRequest(`${baseUrl}?action=login`, { method: 'POST', ...multipart(loginFields(user.name, user.password)) });
  state.token = tokenOf(r.headers.location);
  if (r.status !== 302 || !/action=inbox/.test(r.headers.location ?? '') || !state.token) {
    return `login: ${r.status} ${r.headers.location ?? ''} ${r.body.slice(0, 200)}`;
  }
  return null;
}

async function inbox(user, state) {
  const r = await httpRequest(`${baseUrl}?action=inbox&start=0&sess=${state.token}`);
  // Message 3 is on the first page whichever way round and however few rows (at least 3); a
  // page that leaves newer messages out counts them in its new-messages link.
  const ok = r.status === 200 && complete(r) && r.body.includes(`Inbox - ${user.name} on 127.0.0.1</title>`) &&
    new RegExp(`(&nbsp;|\\*)${messages} messages`).test(r.body) && r.body.includes(subjectOf(user, 3));
  return ok ? null : `inbox: ${r.status} ${r.body.slice(-300)}`;
}

async function view(user, state) {
  const n = 1 + Math.floor(Math.random() * messages);
  const r = await httpRequest(`${baseUrl}?action=read&msg=${n}&sess=${state.token}`);
  const ok = r.status === 200 && complete(r) && r.body.includes(`<b>Message ${n}:</b> ${subjectOf(user, n)}`) &&
    r.body.includes(`Body ${n} for ${user.name}.`);
  return ok ? null : `read ${n}: ${r.status} ${r.body.slice(-300)}`;
}

async function update(user, state) {
  const fields = updates[state.turn++ % updates.length];
  const r = await httpRequest(`${baseUrl}?admin&action=update&sess=${state.token}`, { method: 'POST', ...multipart(fields) });
  const ok = r.status === 200 && r.body.includes('Settings saved') && r.body.trimEnd().endsWith('</html>');
  return ok ? null : `update: ${r.status} ${r.headers.location ?? ''} ${r.body.slice(0, 300)}`;
}

async function client(user, index, until, withView, tally) {
  const state = { token: null, turn: index };
  const steps = [login, inbox, ...(withView ? [view, view] : []), inbox, update];
  for (let round = 0; Date.now() < until; round++) {
    for (const step of steps) {
      if (Date.now() >= until) break;
      let fault;
      const began = Date.now();
      try {
        fault = await step(user, state);
      } catch (e) {
        fault = `${step.name}: ${e.message}`;
      }
      tally.requests++;
      tally[step.name] = (tally[step.name] ?? 0) + 1;
      tally.ms[step.name] = (tally.ms[step.name] ?? 0) + Date.now() - began;
      if (fault) tally.errors.push(`${user.name}: ${fault}`);
      if (fault && step === login) break;
    }
  }
}

// ---- checks of what was left behind ----------------------------------------------------------

// The INI file as the program reads it: sections in brackets, key=value lines, CR LF ends.
// Returns { sections: Map(name -> Map(key -> value)), faults: [] }.
function parseIni(text) {
  const sections = new Map();
  const faults = [];
  let current = null;
  const lines = text.split('\r\n');
  if (lines.at(-1) === '') lines.pop();
  else faults.push('the file does not end with a line end');
  for (const line of lines) {
    if (/[\r\n\0]/.test(line)) faults.push(`a broken line: ${JSON.stringify(line)}`);
    else if (line === '') continue;
    else if (/^\[[^\]]+\]$/.test(line)) {
      const name = line.slice(1, -1).toLowerCase();
      if (sections.has(name)) faults.push(`section ${name} twice`);
      current = new Map();
      sections.set(name, current);
    } else if (current && line.includes('=')) {
      const key = line.slice(0, line.indexOf('='));
      if (current.has(key.toLowerCase())) faults.push(`key ${key} twice`);
      current.set(key.toLowerCase(), line.slice(line.indexOf('=') + 1));
    } else faults.push(`a line outside the INI shape: ${JSON.stringify(line)}`);
  }
  return { sections, faults };
}

test(`load: ${clients} clients for ${seconds} s over login, inbox, message view and settings updates`, { timeout: (seconds + 120) * 1000 }, async (t) => {
  // The message view is served once the dispatcher hands "read" over.
  const probe = { token: null };
  assert.equal(await login(users[0], probe), null);
  const read = await httpRequest(`${baseUrl}?action=read&msg=1&sess=${probe.token}`);
  const withView = read.body.includes('<b>Message 1:</b>');
  if (!withView) t.diagnostic('the message view is not served: the mix leaves it out');

  const tally = { requests: 0, errors: [], ms: {} };
  const started = Date.now();
  await Promise.all(users.map((u, i) => client(u, i, started + seconds * 1000, withView, tally)));
  const elapsed = (Date.now() - started) / 1000;
  const perStep = ['login', 'inbox', 'view', 'update']
    .map((s) => `${s} ${tally[s] ?? 0} at ${Math.round((tally.ms[s] ?? 0) / (tally[s] || 1))} ms`).join(', ');
  t.diagnostic(`${tally.requests} requests in ${elapsed.toFixed(1)} s: ${(tally.requests / elapsed).toFixed(1)} per second ` +
    `(${perStep}); ${tally.errors.length} errors`);
  assert.deepEqual(tally.errors.slice(0, 10), [], `${tally.errors.length} errors`);
  assert.ok(tally.requests >= clients * 5, `only ${tally.requests} requests`);

  // No request process outlives the run (a short grace for the last ones to exit).
  const running = () => fs.readdirSync('/proc').filter((pid) => {
    try {
      return /^\d+$/.test(pid) && fs.readlinkSync(`/proc/${pid}/exe`).startsWith(cgiDir);
    } catch {
      return false;
    }
  });
  for (let i = 0; i < 50 && running().length > 0; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(running(), [], 'request processes still running');

  const log = fs.existsSync(errorLog) ? fs.readFileSync(errorLog, 'latin1').slice(errorLogStart) : '';
  assert.deepEqual(log.split('\n').filter((l) =>
    /Premature end of script headers|End of script output before headers|segfault|AddressSanitizer|terminate called/i.test(l)), []);

  // Every setting the updates write, with a value one of them posted; the ports untouched.
  const ini = parseIni(fs.readFileSync(iniFile, 'latin1'));
  assert.deepEqual(ini.faults, []);
  const config = ini.sections.get('config');
  assert.ok(config, 'no [Config] section');
  for (const key of setupKeys) assert.ok(config.has(key.toLowerCase()), `${key} missing from [Config]`);
  for (const [field, key] of [['inr', 'inboxrows'], ['mll', 'maxlinelength'], ['ars', 'autorefreshsecs']]) {
    assert.ok(updates.some((u) => u[field] === config.get(key)), `${key}=${config.get(key)}`);
  }
  const before = parseIni(savedIni.toString('latin1')).sections.get('config');
  for (const key of ['popport', 'smtpport', 'smtpserver']) assert.equal(config.get(key), before.get(key), key);
  // Every client's logout flag, in the section of its user id and mail host.
  for (const user of users) {
    assert.equal(ini.sections.get(`${user.name}@127.0.0.1`)?.get('sessionexpired'), 'False', `${user.name}'s flag`);
  }

  // The event log: whole lines only, each a quoted time stamp and quoted fields.
  if (fs.existsSync(logFile)) {
    const text = fs.readFileSync(logFile, 'latin1');
    assert.ok(text === '' || text.endsWith('\r\n'), 'the event log ends inside a line');
    const bad = text.split('\r\n').slice(0, -1).filter((l) => !/^"\d{4}\/\d\d\/\d\d@\d\d:\d\d:\d\d"(,"[^\r\n]*")+$/.test(l));
    assert.deepEqual(bad.slice(0, 5), [], `${bad.length} broken lines in the event log`);
    t.diagnostic(`event log: ${text.split('\r\n').length - 1} lines`);
  }
});
