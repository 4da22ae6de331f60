// The setup page and the list editors as an administrator uses them in a real browser, and the
// refusals a client gets when the admin filter does not admit it. The tests change settings that
// every request reads, so each puts back what it changed before it ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';

const stateDir = process.env.VESKAL_STATE_DIR;
const cgiDir = stateDir && path.join(stateDir, 'www/cgi-bin');
const iniFile = cgiDir && path.join(cgiDir, 'VESKAL.ini');
const user = { name: 'bob', password: 'bob-pw' };
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const setupTitle = 'VESKAL v0.32 - VESKAL - Setup Page';

let browser;
let page;
let token;

before(async () => {
  assert.ok(stateDir, 'VESKAL_STATE_DIR is not set: run through scripts/servers/with-servers.sh (make e2e)');
  browser = await launch();
  page = await browser.newPage();
  token = await login(page);
});
after(async () => { await browser?.close(); });

// Logs in through the login form and returns the session token of the redirect.
async function login(p) {
  await p.goto(baseUrl);
  await p.fill('input[name=hostname]', '127.0.0.1');
  await p.fill('input[name=userid]', user.name);
  await p.fill('input[name=password]', user.password);
  await Promise.all([p.waitForURL(/action=inbox/), p.click('input[type=submit]')]);
  // Taken as it stands in the URL: the program reads its parameters without decoding them.
  const sess = /[?&]sess=([^&]*)/.exec(p.url())?.[1];
  assert.ok(sess, `no token in ${p.url()}`);
  return sess;
}

function actionUrl(action) {
  return `${baseUrl}?action=${action}&sess=${token}`;
}

// Submits the current page's form and waits for the page the redirect leads to.
async function submit(urlPattern) {
  await Promise.all([page.waitForURL(urlPattern), page.click('input[type=submit]')]);
}

async function setSettings(values) {
  await page.goto(actionUrl('setup'));
  assert.equal(await page.title(), setupTitle);
  for (const [name, value] of Object.entries(values)) await page.fill(`input[name=${name}]`, value);
  await submit(/action=update/);
  // The administrator stays on the page, which says it saved.
  assert.equal(await page.title(), setupTitle);
  assert.equal(await page.innerText('p.saved'), 'Settings saved');
}

// Opens an editor from the link on the setup page, replaces the text and saves.
async function saveList(linkText, text) {
  await page.goto(actionUrl('setup'));
  await Promise.all([page.waitForURL(/action=e[ias]f/), page.click(`text=${linkText}`)]);
  await page.fill('textarea[name=text]', text);
  await submit(/action=setup/);
  assert.equal(await page.title(), setupTitle);
}

// A GET of the program from another loopback address, which Chromium cannot choose.
function getFrom(address) {
  return new Promise((resolve, reject) => {
    const req = http.get(baseUrl, { localAddress: address, timeout: 10_000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET from ${address} timed out`)));
    req.on('error', reject);
  });
}

// Replaces a file the program also writes the way the program does (new file, rename), so a
// request never reads half of it; owner and mode stay those of the old file.
function writeAtomically(file, content) {
  const old = fs.statSync(file);
  const temp = `${file}.e2e-${process.pid}`;
  fs.writeFileSync(temp, typeof content === 'string' ? Buffer.from(content, 'latin1') : content, { mode: old.mode & 0o777 });
  fs.chownSync(temp, old.uid, old.gid);
  fs.renameSync(temp, file);
}

function readIfExists(file) {
  return fs.existsSync(file) ? fs.readFileSync(file) : null;
}

function restoreFile(file, content) {
  if (content === null) fs.rmSync(file, { force: true });
  else writeAtomically(file, content);
}

// Delivers small messages to the user's mailbox through the profile's Exim until it holds
// `count`, and waits (bounded) until they have arrived.
function fillMailbox(count) {
  const box = path.join(stateDir, 'mail', user.name, 'Maildir');
  const held = () => ['new', 'cur'].reduce((n, d) => n + fs.readdirSync(path.join(box, d)).length, 0);
  for (let i = held(); i < count; i++) {
    const message = `From: setup-test@veskal.test\r\nTo: ${user.name}@veskal.test\r\nSubject: Row ${i + 1}\r\n\r\nrow ${i + 1}\r\n`;
    const run = spawnSync('curl', ['-sS', '--max-time', '30', '--url', `smtp://127.0.0.1:${process.env.VESKAL_SMTP_PORT}`,
      '--mail-from', 'setup-test@veskal.test', '--mail-rcpt', `${user.name}@veskal.test`, '--upload-file', '-'],
    { input: message, encoding: 'utf8', timeout: 40_000 });
    assert.equal(run.status, 0, run.stderr);
  }
  const deadline = Date.now() + 30_000;
  while (held() < count) {
    assert.ok(Date.now() < deadline, `the mailbox did not reach ${count} messages`);
    spawnSync('sleep', ['0.2']);
  }
}

test('setup: Inbox Rows set to 5 gives an inbox of five rows', async (t) => {
  const ini = fs.readFileSync(iniFile);
  try {
    await setSettings({ inr: '5' });
    assert.match(fs.readFileSync(iniFile, 'latin1'), /\r\nInboxRows=5\r\n/);
    await page.goto(actionUrl('setup'));
    assert.equal(await page.inputValue('input[name=inr]'), '5');

    await page.goto(`${baseUrl}?action=inbox&start=0&sess=${token}`);
    if ((await page.title()) === loginTitle) {
      t.skip('the inbox page is not served yet');
      return;
    }
    fillMailbox(6);
    await page.goto(`${baseUrl}?action=inbox&start=0&sess=${token}`);
    const rows = await page.$$eval('a[href*="action=read&msg="]', (links) =>
      new Set(links.map((a) => new URL(a.href).searchParams.get('msg'))).size);
    assert.equal(rows, 5);
  } finally {
    writeAtomically(iniFile, ini);
  }
});

test('IP block file: a line for a test address refuses requests from that address', async () => {
  const ini = fs.readFileSync(iniFile);
  const blockFile = path.join(cgiDir, 'VESKAL-ip-block.txt');
  const blocks = readIfExists(blockFile);
  // The address filter (127.0.0.1 by default) keeps 127.0.0.2 out.
  const outside = await getFrom('127.0.0.2');
  assert.ok(outside.body.includes('IP address "127.0.0.2" is not permitted to access this page'), outside.body);
  try {
    // Let 127.0.0.2 in through the address filter first, so that only the block file refuses it.
    await setSettings({ aif: '127.0.0.1 127.0.0.2' });
    const admitted = await getFrom('127.0.0.2');
    assert.equal(admitted.status, 200);
    assert.ok(admitted.body.includes('POP Login Details</title>'), admitted.body);

    await saveList('Edit IP Block File', '127.0.0.2\n');
    const refused = await getFrom('127.0.0.2');
    assert.ok(refused.body.includes('Your IP address (127.0.0.2) is blocked from access to this page'), refused.body);
    assert.ok(!refused.body.includes('POP Login Details'));

    // The administrator's own address is not on the list.
    await page.goto(actionUrl('setup'));
    assert.equal(await page.title(), setupTitle);
  } finally {
    restoreFile(blockFile, blocks);
    writeAtomically(iniFile, ini);
  }
});

test('spam keyword list: the saved text comes back exactly', async () => {
  const listFile = path.join(cgiDir, 'VESKALkeywords-block.txt');
  const saved = readIfExists(listFile);
  const text = 'a+b\n100%\n<x>\n&amp; %41\n</textarea>\n';
  try {
    await saveList('Edit Spam Filter', text);
    // The browser sends the text area's lines with CR LF.
    assert.equal(fs.readFileSync(listFile, 'latin1'), text.replaceAll('\n', '\r\n'));

    await page.goto(actionUrl('esf'));
    assert.equal(await page.title(), `VESKAL v0.32 - ${listFile} - Edit Spamfilter`);
    assert.equal(await page.inputValue('textarea[name=text]'), text);

    // Saved again unchanged, it stays the same.
    await submit(/action=setup/);
    assert.equal(fs.readFileSync(listFile, 'latin1'), text.replaceAll('\n', '\r\n'));
  } finally {
    restoreFile(listFile, saved);
  }
});

test('a client the admin filter does not admit is refused every setup action', async () => {
  const ini = fs.readFileSync(iniFile);
  const lists = ['VESKAL-ip-block.txt', 'VESKALaddress-block.txt', 'VESKALkeywords-block.txt'].map((f) => path.join(cgiDir, f));
  const before = lists.map(readIfExists);
  const refusal = 'IP address "127.0.0.1" is not permitted to access this page';
  try {
    writeAtomically(iniFile, ini.toString('latin1').replace('[Config]\r\n', '[Config]\r\nAdminFilter=10.9.9.9\r\n'));
    const changed = fs.readFileSync(iniFile);

    for (const action of ['setup', 'eif', 'eaf', 'esf']) {
      await page.goto(actionUrl(action));
      assert.ok((await page.innerText('body')).includes(refusal), `${action}: ${await page.content()}`);
    }
    for (const action of ['admin&action=update', 'action=eif', 'action=eaf', 'action=esf']) {
      const response = await page.request.post(`${baseUrl}?${action}&sess=${token}`, {
        multipart: { text: 'x', inr: '3', aif: '' },
        maxRedirects: 0,
      });
      assert.equal(response.status(), 200, action);
      assert.ok((await response.text()).includes(refusal), action);
    }
    assert.deepEqual(fs.readFileSync(iniFile), changed, 'the settings are untouched');
    assert.deepEqual(lists.map(readIfExists), before, 'the lists are untouched');
  } finally {
    writeAtomically(iniFile, ini);
  }
});
