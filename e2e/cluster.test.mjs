// Two web hosts behind HAProxy (round robin, no stickiness) with Redis as the state store, in
// Chromium: HAProxy alternates the hosts; a whole session (log in, view, reply with a file
// attached, send, log out) is served by both, the file sent arrives, and after the logout the old
// tokens open nothing on either host; a Redis stopped mid-session gives the store's error page on
// the next request, and once it is back the file uploaded before is still there.
// Run by scripts/servers/with-servers.sh cluster-test (make e2e-cluster).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, baseUrl } from './browser.mjs';
import { makeMailbox, login, pageToken, waitForText } from './mailbox.mjs';

const hostUrls = (process.env.VESKAL_HOST_URLS ?? '').split(' ').filter(Boolean);
const redisPort = process.env.VESKAL_REDIS_PORT;
const profile = process.env.VESKAL_CLUSTER_PROFILE;
const clusterScript = path.join(path.dirname(fileURLToPath(import.meta.url)), '../scripts/servers/cluster.sh');
const loginTitle = 'VESKAL v0.32 - Enter Email Login Details - POP Login Details';
const unique = `${process.pid}-${Date.now()}`;
const user = { name: `cl${process.pid}`, password: 'cluster-pw' };
const bob = { name: 'bob', password: 'bob-pw' };

let browser;

before(async () => {
  assert.ok(baseUrl && hostUrls.length === 2 && redisPort && profile,
    'the cluster variables are not set: run through scripts/servers/with-servers.sh cluster-test (make e2e-cluster)');
  makeMailbox(user.name, user.password, [
    `From: Bob <bob@veskal.test>\nTo: ${user.name}@veskal.test\nSubject: Question ${unique}\n` +
      'Date: Tue, 9 Jan 2024 10:00:00 +0100\nMessage-ID: <c1@veskal.test>\n\nWhich host are you on?\n',
  ]);
  browser = await launch();
});
after(async () => { await browser?.close(); });

// A page whose program responses are noted with the host that served each.
async function watchedPage() {
  const page = await browser.newPage();
  const served = [];
  page.on('response', (r) => {
    if (r.request().resourceType() === 'document' && r.url().includes('/cgi-bin/')) served.push(r.headers()['x-backend']);
  });
  return { page, served };
}

// The program's page for the query, straight from one host: its status and text.
async function direct(hostUrl, query) {
  const response = await fetch(`${hostUrl}?${query}`, { redirect: 'manual', signal: AbortSignal.timeout(20_000) });
  return { status: response.status, text: await response.text(), backend: response.headers.get('x-backend') };
}

// The attachment list of the page shown: the file names.
const listed = (page) => page.$$eval('table.attachments tr', (rows) => rows.map((r) => r.cells[0].innerText));

function redis(command) {
  execFileSync(clusterScript, [command, profile], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60_000 });
}

test('HAProxy sends each request to the other host than the one before', async () => {
  const backends = [];
  for (let i = 0; i < 6; i++) {
    const response = await fetch(baseUrl, { signal: AbortSignal.timeout(20_000) });
    assert.equal(response.status, 200);
    await response.text();
    backends.push(response.headers.get('x-backend'));
  }
  assert.deepEqual(new Set(backends), new Set(['a', 'b']), backends.join());
  for (let i = 1; i < backends.length; i++) assert.notEqual(backends[i], backends[i - 1], backends.join());
  // Each host answers as itself.
  assert.deepEqual(await Promise.all(hostUrls.map(async (u) => (await direct(u, '')).backend)), ['a', 'b']);
});

test('a session across both hosts: view, reply with a file, send, log out; the old tokens open nothing', async () => {
  const { page, served } = await watchedPage();
  const marker = `Re: Question ${unique}`;
  const file = { name: `notes ${unique}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`written on some host ${unique}\n`) };
  try {
    const first = await login(page, baseUrl, `${user.name}@veskal.test`, user.password);
    await page.goto(`${baseUrl}?action=read&msg=1&sess=${first}`);
    assert.match(await page.innerText('body'), /Which host are you on\?/);
    await Promise.all([page.waitForURL(/action=reply/), page.click('a:text-is("Reply")')]);
    assert.equal(await page.inputValue('[name=emsu]'), marker);
    await page.setInputFiles('input[type=file][name=attach]', [file]);
    await Promise.all([page.waitForNavigation(), page.click('input[name=attnow]')]);
    assert.deepEqual(await listed(page), [file.name]);
    // Whichever host took the upload, both list it.
    const token = await pageToken(page);
    for (const hostUrl of hostUrls) {
      const attach = await direct(hostUrl, `action=attach&sess=${token}`);
      assert.ok(attach.text.includes(file.name), `${hostUrl}: ${attach.text.slice(0, 300)}`);
    }

    await page.fill('textarea[name=text]', `On host ${unique}`);
    await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit][value=" Send "]')]);
    assert.equal(await page.title(), 'Alert - Send Success', await page.innerText('body'));
    const sent = await waitForText(bob.name, bob.password, marker);
    assert.ok(sent.includes(`name="${file.name}"`), 'the file goes under its name');
    assert.ok(sent.includes(file.buffer.toString('base64')), 'the file is in the message');

    await page.goto(`${baseUrl}?action=logout&sess=${token}`);
    assert.equal(await page.title(), loginTitle);
    assert.deepEqual(new Set(served), new Set(['a', 'b']), `hosts served: ${served.join()}`);

    for (const hostUrl of hostUrls) {
      for (const old of [first, token]) {
        const inbox = await direct(hostUrl, `action=inbox&sess=${old}`);
        assert.ok(inbox.text.includes(`<title>${loginTitle}</title>`), `${hostUrl} opened a page to an old token`);
        assert.ok(!inbox.text.includes(`Question ${unique}`));
      }
    }
  } finally {
    await page.close();
  }
});

test('a Redis stopped mid-session gives the store error page; once it is back the upload is still listed', async () => {
  const { page } = await watchedPage();
  const file = { name: `kept ${unique}.bin`, mimeType: 'application/octet-stream', buffer: Buffer.from(`kept ${unique}`) };
  let stopped = false;
  try {
    const token = await login(page, baseUrl, `${user.name}@veskal.test`, user.password);
    await page.goto(`${baseUrl}?action=attach&sess=${token}`);
    await page.setInputFiles('input[name=attach]', [file]);
    await Promise.all([page.waitForNavigation(), page.click('input[name=B1]')]);
    assert.deepEqual(await listed(page), [file.name]);

    redis('redis-stop');
    stopped = true;
    const unreachable = new RegExp(`the session store at 127\\.0\\.0\\.1:${redisPort} cannot be reached`);
    await page.goto(`${baseUrl}?action=attach&sess=${token}`);
    assert.match(await page.innerText('body'), unreachable);
    assert.ok(!(await page.innerText('body')).includes(file.name));
    // The same from either host, never the files beside the program instead.
    for (const hostUrl of hostUrls) assert.match((await direct(hostUrl, `action=inbox&sess=${token}`)).text, unreachable);

    redis('redis-start');
    stopped = false;
    await page.goto(`${baseUrl}?action=attach&sess=${token}`);
    assert.deepEqual(await listed(page), [file.name]);
    for (const hostUrl of hostUrls) {
      assert.ok((await direct(hostUrl, `action=attach&sess=${token}`)).text.includes(file.name), hostUrl);
    }
  } finally {
    if (stopped) redis('redis-start');
    await page.close();
  }
});
