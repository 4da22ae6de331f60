// The login page as Apache serves it to a real browser, and the banner of a start from a shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let browser;
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';

before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test('login page: title, headers, form and fields', async () => {
  const page = await browser.newPage();
  try {
    const response = await page.goto(baseUrl);
    assert.equal(response.status(), 200);
    const headers = response.headers();
    assert.match(headers['content-type'], /^text\/html/);
    assert.equal(headers['cache-control'], 'max-age=60, must-revalidate, no-store');
    assert.equal(await page.title(), 'VESKAL v0.32 - Enter Email Login Details - POP Login Details');

    const form = await page.$eval('form', (f) => ({
      action: f.getAttribute('action'),
      method: f.getAttribute('method'),
      enctype: f.getAttribute('enctype'),
      count: document.forms.length,
      fields: [...f.elements].map((e) => ({ name: e.name, type: e.type, value: e.value })),
    }));
    assert.equal(form.count, 1);
    assert.equal(form.action, `${new URL(baseUrl).pathname}?action=login`);
    assert.equal(form.method, 'post');
    assert.equal(form.enctype, 'multipart/form-data');
    assert.deepEqual(form.fields, [
      { name: 'hostname', type: 'text', value: '' },
      { name: 'userid', type: 'text', value: '' },
      { name: 'password', type: 'password', value: '' },
      { name: '', type: 'submit', value: ' Login ' },
    ]);

    const text = await page.innerText('body');
    for (const label of ['VESKAL: Enter Email Login Details', 'Mail Sever Name', 'UserName', 'Password']) {
      assert.ok(text.includes(label), `page shows "${label}"`);
    }
    // The page's own script puts the cursor in the first field once it has loaded.
    await page.waitForFunction(() => document.activeElement?.name === 'hostname', null, { timeout: 5000 });
  } finally {
    await page.close();
  }
});

test('login page: product banner with the website link', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(baseUrl);
    const banner = await page.$eval('small', (s) => ({
      text: s.textContent,
      links: [...s.querySelectorAll('a')].map((a) => a.textContent),
    }));
    assert.ok(banner.text.includes('VESKAL v0.32'), banner.text);
    assert.deepEqual(banner.links, ['VESKAL Website']);
  } finally {
    await page.close();
  }
});

// The browser's own multipart post of the form, through Apache, to the login action.
test('login form: a complete form leads to the inbox, an empty host to an error', async () => {
  const cases = [
    { host: '127.0.0.1', user: 'demo', pass: 'demo', url: /\?action=inbox&start=0&top=0&sess=[^&]+$/ },
    { host: '', user: 'demo', pass: 'demo', text: 'No host name submitted - try again' },
    { host: '127.0.0.1', user: '', pass: 'demo', text: 'No user ID submitted - try again' },
  ];
  for (const c of cases) {
    const page = await browser.newPage();
    try {
      await page.goto(baseUrl);
      await page.fill('input[name=hostname]', c.host);
      await page.fill('input[name=userid]', c.user);
      await page.fill('input[name=password]', c.pass);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
      if (c.url) assert.match(page.url(), c.url);
      if (c.text) assert.ok((await page.innerText('body')).includes(c.text), `${JSON.stringify(c)}`);
      const echoed = await page.$$eval('input[type=password]', (l) => l.some((e) => e.value !== ''));
      assert.equal(echoed, false, 'no page writes the password back');
    } finally {
      await page.close();
    }
  }
});

test('logout: the old token opens only the login page afterwards, whatever logins follow', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(baseUrl);
    await page.fill('input[name=hostname]', '127.0.0.1');
    await page.fill('input[name=userid]', 'demo');
    await page.fill('input[name=password]', 'demo');
    await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
    // Taken raw: the token travels unescaped, and a form-decoding reader would turn "+" into a space.
    const token = page.url().match(/[?&]sess=([^&]+)/)?.[1];
    assert.ok(token, page.url());
    // The inbox is served to the token, and its links carry it no further than our own pages.
    assert.notEqual(await page.title(), loginTitle);
    const logout = await page.goto(`${baseUrl}?action=logout&sess=${token}`);
    assert.equal(page.url(), baseUrl, 'logout redirects to the program');
    assert.equal(logout.status(), 200);
    await page.goto(`${baseUrl}?action=inbox&sess=${token}`);
    assert.equal(await page.title(), loginTitle);
    assert.equal(await page.inputValue('input[name=userid]'), 'demo');
    assert.equal(await page.inputValue('input[name=password]'), '');

    // A new login, failed or verified, does not bring the old token back.
    for (const password of ['wrong-pw', 'demo']) {
      await page.fill('input[name=hostname]', '127.0.0.1');
      await page.fill('input[name=userid]', 'demo');
      await page.fill('input[name=password]', password);
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
      assert.equal(/[?&]sess=/.test(page.url()), password === 'demo', page.url());
      await page.goto(`${baseUrl}?action=inbox&sess=${token}`);
      assert.equal(await page.title(), loginTitle, `after a login with ${password}`);
    }
  } finally {
    await page.close();
  }
});

test('banner when started from a shell without CGI variables', () => {
  const cgi = process.env.VESKAL_CGI || path.resolve(here, '../build/veskal.cgi');
  const run = spawnSync(cgi, [], { env: {}, encoding: 'utf8', timeout: 10_000 });
  assert.equal(run.status, 0, `status ${run.status}, signal ${run.signal}, ${run.error ?? ""}\n${run.stderr}`);
  for (const line of ['VESKAL v0.32', 'A very simple CGI-mode POP3 email client for Apache webservers', 'Alpha version']) {
    assert.ok(run.stdout.includes(line), `banner has "${line}":\n${run.stdout}`);
  }
  assert.ok(!run.stdout.includes('Content-type'), 'no HTTP header in command mode');
});
