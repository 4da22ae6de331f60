// The way from the login form to the administration pages, walked as a stranger would walk it
// through Apache: a guessed password gets no session, a real user who is not named an
// administrator reaches neither the setup page nor a list editor, and the administrator
// cannot point a list file at a file outside the program's directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';

const stateDir = process.env.VESKAL_STATE_DIR;
const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const setupTitle = 'VESKAL v0.32 - VESKAL - Setup Page';
const refusedLogin = 'Invalid userid/password or mailserver is busy - refresh or retry (F5)';

let browser;

before(async () => {
  assert.ok(stateDir, 'VESKAL_STATE_DIR is not set: run through scripts/servers/with-servers.sh (make e2e)');
  browser = await launch();
});
after(async () => { await browser?.close(); });

// Posts the login form; the token of the inbox redirect, or null when the login was refused.
async function login(page, user, password) {
  await page.goto(baseUrl);
  await page.fill('input[name=hostname]', '127.0.0.1');
  await page.fill('input[name=userid]', user);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  return /[?&]sess=([^&]+)/.exec(page.url())?.[1] ?? null;
}

test('a guessed password gets the login page again and no session', async () => {
  const page = await browser.newPage();
  try {
    const token = await login(page, 'demo', 'not-the-password');
    assert.equal(token, null, page.url());
    assert.ok((await page.innerText('body')).includes(refusedLogin));
    assert.equal(await page.inputValue('input[name=userid]'), 'demo');
    assert.equal(await page.inputValue('input[name=hostname]'), '127.0.0.1');
    assert.equal(await page.inputValue('input[name=password]'), '');
    assert.doesNotMatch(fs.readFileSync(iniFile, 'latin1'), /not-the-password/);
  } finally {
    await page.close();
  }
});

test('a user who is not named an administrator reaches no administration page', async () => {
  const page = await browser.newPage();
  try {
    const token = await login(page, 'alice', 'alice-pw');
    assert.ok(token, 'alice logs in');
    const ini = fs.readFileSync(iniFile);  // with her own section, which her login wrote
    for (const action of ['setup', 'eif', 'eaf', 'esf', 'update']) {
      await page.goto(`${baseUrl}?action=${action}&sess=${token}`);
      const body = await page.innerText('body');
      assert.ok(body.includes('This login is not an administrator of VESKAL'), `${action}: ${body}`);
      assert.equal(await page.$('textarea'), null, action);
      assert.notEqual(await page.title(), setupTitle);
    }
    // The inbox offers her no way there either.
    await page.goto(`${baseUrl}?action=inbox&start=0&sess=${token}`);
    assert.notEqual(await page.title(), loginTitle);
    assert.equal(await page.$('a[href*="action=setup"]'), null);
    assert.deepEqual(fs.readFileSync(iniFile), ini);
  } finally {
    await page.close();
  }
});

test('the administrator reaches setup but cannot make /etc/passwd a list file', async () => {
  const page = await browser.newPage();
  try {
    const token = await login(page, 'demo', 'demo');
    assert.ok(token, 'demo logs in');
    const ini = fs.readFileSync(iniFile);
    await page.goto(`${baseUrl}?action=setup&sess=${token}`);
    assert.equal(await page.title(), setupTitle);
    await page.fill('input[name=ibf]', '/etc/passwd');
    await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
    const body = await page.innerText('body');
    assert.ok(body.includes('IP Blockfile: "/etc/passwd" is refused'), body);
    assert.deepEqual(fs.readFileSync(iniFile), ini, 'nothing was written');
    // The editor still edits the list in the program's directory, not the password file.
    await page.goto(`${baseUrl}?action=eif&sess=${token}`);
    assert.doesNotMatch(await page.inputValue('textarea[name=text]'), /root:/);
  } finally {
    await page.close();
  }
});
