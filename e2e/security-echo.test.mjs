// What the program writes back of the client's own text, through Apache: no URL is built
// from the Host header, redirects are real 302s to a path, and the "sess" value is only
// ever a token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { baseUrl } from './browser.mjs';
import { httpRequest, loginFields, multipart, tokenOf } from './faults/cgi.mjs';

const evil = { Host: 'evil.example' };
const scriptPath = new URL(baseUrl).pathname;

async function login(extraHeaders = {}) {
  const r = await httpRequest(`${baseUrl}?action=login`, {
    method: 'POST', ...multipart(loginFields('demo', 'demo')), extraHeaders,
  });
  assert.equal(r.status, 302, r.body.slice(0, 300));
  return r;
}

test('a hostile Host header appears in no URL the program writes', async () => {
  const page = await httpRequest(`${baseUrl}`, { extraHeaders: evil });
  assert.equal(page.status, 200);
  assert.ok(page.body.includes(`<form action="${scriptPath}?action=login"`), page.body.slice(0, 600));

  const r = await login(evil);
  assert.ok(r.headers.location.startsWith(`${scriptPath}?action=inbox&`), r.headers.location);
  const token = tokenOf(r.headers.location);
  for (const query of [`action=inbox&start=0&sess=${token}`, `action=send&sess=${token}`, `action=read&msg=1&sess=${token}`]) {
    const p = await httpRequest(`${baseUrl}?${query}`, { extraHeaders: evil });
    assert.equal(p.status, 200, query);
    assert.ok(!p.body.includes('evil.example'), `${query} wrote the Host header`);
    assert.ok(p.body.includes(`${scriptPath}?action=`), `${query} has no links to the program`);
  }
});

test('tokens open when a proxy percent-encodes them and never with anything appended', async () => {
  const token = tokenOf((await login()).headers.location);
  assert.match(token, /^[A-Za-z0-9_-]+$/);

  const encoded = [...token].map((c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`).join('');
  const inbox = await httpRequest(`${baseUrl}?action=inbox&start=0&sess=${encoded}`);
  assert.equal(inbox.status, 200);
  assert.ok(!inbox.body.includes('Invalid/corrupted session string'), inbox.body.slice(0, 400));

  for (const bad of [`${token}A`, `${token}%22%3E%3Cb%3Ex`, `${token}=`]) {
    const r = await httpRequest(`${baseUrl}?action=inbox&start=0&sess=${bad}`);
    assert.equal(r.status, 200);
    assert.ok(r.body.includes('Invalid/corrupted session string'), bad);
    assert.ok(!r.body.includes('<b>x'), 'the appended text was echoed');
  }
});
