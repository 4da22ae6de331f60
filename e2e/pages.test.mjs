// Every page of the program on a phone (390x844) and a desktop (1280x800): axe-core finds no
// critical or serious fault, nothing is wider than the window, and at 390 px every link,
// button and field of the program's own is at least 44 px tall. A screenshot of each page at
// both sizes is kept in e2e/artifacts/ (not committed). Then the pages that keep a session
// alive: an inbox left open outlives its session time-out by refreshing with the token it
// carries; and the administrator cannot save a filter that shuts out their own address.
//
// The mailbox and the administrator are a user of this file's own; VESKAL.ini is put back
// before the file ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { launch, baseUrl, watchPolicy } from './browser.mjs';
import { login, makeMailbox, stateDir } from './mailbox.mjs';
import { iniSet, writeAtomically } from './faults/cgi.mjs';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');
const artifacts = path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts');
const user = { name: 'pages', password: 'pages-pw' };
const sizes = [{ width: 390, height: 844 }, { width: 1280, height: 800 }];

const message = (n, type, body) =>
  `From: Ann Sender <ann@example.org>\nTo: ${user.name}@veskal.test\nSubject: Page test ${n}\n` +
  `Date: Fri, 5 Jan 2024 09:3${n}:00 +0000\nMessage-ID: <page${n}@example.org>\nMIME-Version: 1.0\n` +
  `Content-Type: ${type}; charset=utf-8\n\n${body}\n`;

let browser;
let savedIni;

function setIni(pairs) {
  let ini = fs.readFileSync(iniFile, 'latin1');
  for (const [key, value] of Object.entries(pairs)) ini = iniSet(ini, key, value);
  writeAtomically(iniFile, Buffer.from(ini, 'latin1'));
}

before(async () => {
  savedIni = fs.readFileSync(iniFile);
  makeMailbox(user.name, user.password, [
    message(1, 'text/plain', 'A plain message with a link: https://example.org/a/very/long/path/that/goes/on/and/on/and/on'),
    message(2, 'text/html', '<html><body><h2>News</h2><p>Some <b>HTML</b> and <a href="https://example.org/">a link</a>.</p></body></html>'),
  ]);
  setIni({ Admins: `${user.name}@127.0.0.1` });
  fs.mkdirSync(artifacts, { recursive: true });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (savedIni) writeAtomically(iniFile, savedIni);
});

// The checks of one page as it stands, at the page's viewport size.
async function checkPage(page, name, width) {
  await page.evaluate(axeSource);
  const results = await page.evaluate(() =>
    // eslint-disable-next-line no-undef
    axe.run(document, { resultTypes: ['violations'] }));
  const grave = results.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
  assert.deepEqual(grave.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`), [],
    `${name} at ${width} px`);

  const wide = await page.evaluate(() => {
    const limit = window.innerWidth + 1;
    const found = [];
    if (document.documentElement.scrollWidth > limit) found.push(`page scrolls to ${document.documentElement.scrollWidth}`);
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('textarea, .vh')) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > limit || r.left < -1)) found.push(`${el.tagName.toLowerCase()}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return found.slice(0, 5);
  });
  assert.deepEqual(wide, [], `${name} at ${width} px: wider than the window`);

  if (width < 700) {
    const small = await page.evaluate(() => {
      const found = [];
      for (const el of document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea')) {
        if (el.closest('.message-body, pre, .vh') || el.hidden) continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;  // not drawn
        if (r.height < 44) found.push(`${el.tagName.toLowerCase()} "${(el.textContent || el.name || '').trim().slice(0, 20)}" ${r.height.toFixed(1)} px`);
      }
      return found.slice(0, 8);
    });
    assert.deepEqual(small, [], `${name} at ${width} px: targets under 44 px`);
  }
  await page.screenshot({ path: path.join(artifacts, `${name}-${width}.png`), fullPage: true });
}

test('every page: accessible, within the window and with 44 px targets on a phone', async () => {
  for (const size of sizes) {
    const context = await browser.newContext({ viewport: size });
    const page = await context.newPage();
    const violations = watchPolicy(page);
    await page.goto(baseUrl);
    await checkPage(page, 'login', size.width);

    // A refused login: its own page, which does not reload.
    await page.fill('input[name=hostname]', '127.0.0.1');
    await page.fill('input[name=userid]', user.name);
    await page.fill('input[name=password]', 'wrong');
    await Promise.all([page.waitForLoadState('load'), page.click('input[type=submit]')]);
    await page.waitForSelector('text=Invalid userid/password');
    assert.equal(await page.$('#refresh'), null);
    await checkPage(page, 'login-refused', size.width);

    const token = await login(page, baseUrl, user.name, user.password);
    const at = (query) => `${baseUrl}?${query}&sess=${token}`;
    const pages = [
      ['inbox', 'action=inbox&start=0'],
      ['view-plain', 'action=read&msg=1'],
      ['view-html', 'action=read&msg=2'],
      ['headers', 'action=headers&msg=2'],
      ['source', 'action=source&msg=2'],
      ['compose', 'action=send'],
      ['reply', 'action=reply&msg=2'],
      ['attach', 'action=attach'],
      ['delete-confirm', 'action=delete&msg=1&start=1&top=2'],
      ['setup', 'action=setup'],
      ['edit-ip', 'action=eif'],
      ['edit-addresses', 'action=eaf'],
      ['edit-spam', 'action=esf'],
      ['error', 'action=read&msg=0'],
    ];
    for (const [name, query] of pages) {
      await page.goto(at(query));
      await checkPage(page, name, size.width);
    }
    await page.goto(baseUrl + '?action=inbox&sess=forged');
    await checkPage(page, 'session-error', size.width);
    assert.deepEqual(violations, [], `policy violations at ${size.width} px`);
    await context.close();
  }
});

test('an inbox left open stays logged in past the session time-out', async () => {
  setIni({ SessionTimeout: '10', AutoRefreshSecs: '4' });
  const page = await browser.newPage();
  try {
    await login(page, baseUrl, user.name, user.password);
    assert.match(await page.innerText('#refresh'), /^Next refresh at /);
    let loads = 0;
    page.on('load', () => { loads += 1; });
    const started = Date.now();
    while (loads < 3 && Date.now() - started < 30_000) await page.waitForTimeout(500);
    assert.equal(loads, 3, 'three refreshes');
    assert.ok(Date.now() - started > 10_000, 'longer than the session time-out');
    assert.ok((await page.title()).includes(' - Inbox - '), await page.title());
    assert.ok((await page.innerText('body')).includes('Page test 2'));
  } finally {
    await page.close();
    setIni({ SessionTimeout: '300', AutoRefreshSecs: '300' });
  }
});

test('setup: a filter that would shut out the administrator is refused, a good one saved', async () => {
  const page = await browser.newPage();
  try {
    const token = await login(page, baseUrl, user.name, user.password);
    const before = fs.readFileSync(iniFile, 'latin1');
    await page.goto(`${baseUrl}?action=setup&sess=${token}`);
    await page.fill('input[name=adf]', '10.1.2.3');
    await Promise.all([page.waitForURL(/action=update/), page.click('input[type=submit]')]);
    assert.ok((await page.innerText('body')).includes(
      'Admin IP Filter (AdminFilter): "10.1.2.3" is refused - it would refuse your own address 127.0.0.1'));
    assert.equal(fs.readFileSync(iniFile, 'latin1'), before);

    await page.goto(`${baseUrl}?action=setup&sess=${token}`);
    await page.fill('input[name=adf]', '127.0.0.1 10.1.2.3');
    await Promise.all([page.waitForURL(/action=update/), page.click('input[type=submit]')]);
    assert.equal(await page.innerText('p.saved'), 'Settings saved');
    assert.match(fs.readFileSync(iniFile, 'latin1'), /\r\nAdminFilter=127\.0\.0\.1 10\.1\.2\.3\r\n/);
  } finally {
    await page.close();
  }
});
