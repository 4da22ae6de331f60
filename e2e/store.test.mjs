// The state store in a Redis that cannot be reached, through Apache: the pages that need the
// state say which server cannot be reached (never its password), the login page, which needs
// none, is served as ever, and nothing falls back to the files beside the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { baseUrl } from './browser.mjs';
import { httpRequest, loginFields, multipart, tokenOf, withIni } from './faults/cgi.mjs';

const stateDir = process.env.VESKAL_STATE_DIR;
const iniFile = stateDir && path.join(stateDir, 'www/cgi-bin/VESKAL.ini');

// A 127.0.0.1 port that nothing listens on: bound by the kernel's choice, then closed.
function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

test('a store that cannot be reached gets its page, and the files are not used instead', async () => {
  assert.ok(iniFile, 'VESKAL_STATE_DIR is not set');
  const login = await httpRequest(`${baseUrl}?action=login`, { method: 'POST', ...multipart(loginFields('demo', 'demo')) });
  const token = tokenOf(login.headers.location);
  assert.ok(token, 'no session token from the login');
  const port = await closedPort();
  await withIni(iniFile, { StateStore: `redis://:e2e-s3cret@127.0.0.1:${port}/0` }, async () => {
    const before = fs.readFileSync(iniFile, 'latin1');
    for (const action of ['inbox&start=0', 'compose', 'logout']) {
      const page = await httpRequest(`${baseUrl}?action=${action}&sess=${token}`);
      assert.equal(page.status, 200, action);
      assert.match(page.body, new RegExp(`the session store at 127\\.0\\.0\\.1:${port} cannot be reached`), action);
      assert.doesNotMatch(page.body, /e2e-s3cret/, action);
    }
    // The logout above changed nothing in the files.
    assert.equal(fs.readFileSync(iniFile, 'latin1'), before);
    const loginPage = await httpRequest(baseUrl);
    assert.match(loginPage.body, /name="password"/i);
  });
  // With the files again, the session is as it was: the failed logout closed nothing.
  const inbox = await httpRequest(`${baseUrl}?action=inbox&start=0&sess=${token}`);
  assert.match(inbox.body, /<h1 class="vh">Inbox<\/h1>/);
});
