// A mailbox of a test's own: a user added to Dovecot's user list (read afresh when it
// changes) whose Maildir holds the given messages in order, written straight into cur/ and
// owned like the other mailboxes. Also the browser login and the way to a message page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';

export const stateDir = process.env.VESKAL_STATE_DIR;
// The test Dovecot takes logins only under TLS: the tests read mailboxes over POP3S, trusting
// the servers' private CA.
const pop3sPort = Number(process.env.VESKAL_POP3S_PORT);
export const caFile = process.env.VESKAL_TLS_CA || (stateDir && path.join(stateDir, 'tls/ca.pem'));

// messages: the raw texts (LF or CR LF line ends), message 1 first.
// Dovecot looks at its passwd-file at most once a second, so a login in the same second as
// the last look would not yet see a user just written: wait that second out.
export function settleUsersFile() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1100);
}

export function makeMailbox(user, password, messages) {
  assert.ok(stateDir, 'VESKAL_STATE_DIR is not set: run through scripts/servers/with-servers.sh (make e2e)');
  const usersFile = path.join(stateDir, 'dovecot/users');
  const lines = fs.readFileSync(usersFile, 'utf8').split('\n').filter((l) => l && !l.startsWith(`${user}:`));
  const [, , uid, gid] = lines[0].split(':');
  const home = path.join(stateDir, 'mail', user);
  fs.rmSync(home, { recursive: true, force: true });
  for (const dir of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(home, 'Maildir', dir), { recursive: true });
  const files = messages.map((text, i) => {
    const file = path.join(home, 'Maildir/cur', `${1700000000 + i}.M${i}P1.e2e:2,S`);
    fs.writeFileSync(file, text, 'latin1');
    return file;
  });
  for (const p of [home, ...['', 'cur', 'new', 'tmp'].map((d) => path.join(home, 'Maildir', d)), ...files]) {
    fs.chownSync(p, Number(uid), Number(gid));
  }
  lines.push(`${user}:{PLAIN}${password}:${uid}:${gid}::${home}::`);
  fs.writeFileSync(usersFile, `${lines.join('\n')}\n`);
  // The submission server checks the same password (written in place: it keeps its owner and mode).
  const eximFile = path.join(stateDir, 'exim/passwd');
  const exim = fs.readFileSync(eximFile, 'utf8').split('\n').filter((l) => l && !l.startsWith(`${user}:`));
  exim.push(`${user}: ${password}`);
  fs.writeFileSync(eximFile, `${exim.join('\n')}\n`);
  settleUsersFile();
}

// Logs in through the login form; the session token of the inbox redirect.
export async function login(page, baseUrl, user, password) {
  await page.goto(baseUrl);
  await page.fill('input[name=hostname]', '127.0.0.1');
  await page.fill('input[name=userid]', user);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForURL(/action=inbox/), page.click('input[type=submit]')]);
  const sess = /[?&]sess=([^&]*)/.exec(page.url())?.[1];
  assert.ok(sess, `no token in ${page.url()}`);
  return sess;
}

// The fresh token that the links of the page shown carry.
export async function pageToken(page) {
  const href = await page.getAttribute('a[href*="action=logout"]', 'href');
  return /[?&]sess=([^&]*)/.exec(href ?? '')?.[1];
}

// The messages of a mailbox, read with RETR over one POP3S session. Throws when the server
// refuses, for instance while another session holds the mailbox.
export function pop3Messages(user, password) {
  assert.ok(pop3sPort, 'VESKAL_POP3S_PORT is not set: run through scripts/servers/with-servers.sh (make e2e)');
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port: pop3sPort, ca: fs.readFileSync(caFile) });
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
export async function waitForMessage(user, password, headerLine) {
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

// The first message of the mailbox that holds the text anywhere, waiting for delivery.
export async function waitForText(user, password, text) {
  const deadline = Date.now() + 20_000;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const found = (await pop3Messages(user, password)).find((m) => m.includes(text));
      if (found) return found;
    } catch (error) {
      lastError = error;  // another session may hold the mailbox for a moment
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.fail(`no message with "${text}" for ${user}${lastError ? ` (${lastError.message})` : ''}`);
}
