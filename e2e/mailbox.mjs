// A mailbox of a test's own: a user added to Dovecot's user list (read afresh when it
// changes) whose Maildir holds the given messages in order, written straight into cur/ and
// owned like the other mailboxes. Also the browser login and the way to a message page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

export const stateDir = process.env.VESKAL_STATE_DIR;

// messages: the raw texts (LF or CR LF line ends), message 1 first.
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
