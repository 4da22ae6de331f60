// Attachments through the pages in Chromium, sent by Exim and read back over POP3 from Dovecot:
// files uploaded on the attach page and on the compose page go with the message byte for byte
// (decoded by Python's email package) under their own names, and the folder is empty after
// the send; a file removed from the compose page stays behind while what was typed stays in the
// form; an upload past MaxAttachmentMB gets the error page and the file attached before is kept.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launch, baseUrl } from './browser.mjs';
import { withIni } from './faults/cgi.mjs';
import { login, waitForText, stateDir } from './mailbox.mjs';

const cgiDir = stateDir && path.join(stateDir, 'www/cgi-bin');
const iniFile = cgiDir && path.join(cgiDir, 'VESKAL.ini');
const unique = `${process.pid}-${Date.now()}`;
// Exim knows the users the servers started with: alice sends, bob receives.
const alice = { name: 'alice@veskal.test', password: 'alice-pw' };
const bob = { name: 'bob', password: 'bob-pw' };

// The attachments of one message (its bytes as latin1 text): name, type and a digest of the
// decoded content, with the parser's complaints.
const reader = `
import email, hashlib, json, sys
from email import policy
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)
print(json.dumps({
    'files': [{'name': p.get_filename(), 'type': p.get_content_type(),
               'sha256': hashlib.sha256(p.get_payload(decode=True)).hexdigest(),
               'size': len(p.get_payload(decode=True))} for p in msg.iter_attachments()],
    'defects': [type(d).__name__ for p in msg.walk() for d in p.defects],
}))
`;

function attachmentsOf(raw) {
  const out = execFileSync('python3', ['-c', reader], { input: Buffer.from(raw, 'latin1'), timeout: 60_000, maxBuffer: 1 << 20 });
  return JSON.parse(out.toString('utf8'));
}

const sha256 = (buffer) => crypto.createHash('sha256').update(buffer).digest('hex');

// alice's attachment folder (the program's cache directory for her login from 127.0.0.1).
function folder() {
  const base = path.join(cgiDir, 'VESKAL');
  const dir = fs.existsSync(base) && fs.readdirSync(base).find((d) => d.startsWith(`${alice.name}@`));
  return dir ? path.join(base, dir, 'attach') : null;
}
const folderFiles = () => { const f = folder(); return f && fs.existsSync(f) ? fs.readdirSync(f).sort() : []; };

// The rows of the attachment list on the page shown: [name, size].
async function listed(page) {
  return page.$$eval('table.attachments tr', (rows) => rows.map((r) => [...r.cells].slice(0, 2).map((c) => c.innerText)));
}

async function sendAndRead(page, marker) {
  await Promise.all([page.waitForURL(/action=sendmail/), page.click('input[type=submit][value=" Send "]')]);
  assert.equal(await page.title(), 'Alert - Send Success', await page.innerText('body'));
  return attachmentsOf(await waitForText(bob.name, bob.password, marker));
}

let browser;

before(async () => {
  assert.ok(stateDir && baseUrl, 'VESKAL_STATE_DIR or VESKAL_URL is not set: run through scripts/servers/with-servers.sh (make e2e)');
  browser = await launch();
});
after(async () => { await browser?.close(); });
// Each test starts from an empty folder, whatever an earlier one left.
beforeEach(() => { const f = folder(); if (f) for (const name of folderFiles()) fs.rmSync(path.join(f, name)); });

test('two files uploaded on the attach page arrive byte for byte, and the folder is empty afterwards', async () => {
  const page = await browser.newPage();
  const binary = crypto.randomBytes(5 * 1024 * 1024);
  const utf8Name = 'Grüße – 日本語 ✓.txt';
  const utf8Content = Buffer.from(`Zeilen mit Umlauten: äöü ß\r\n${unique}\r\n`, 'utf8');
  const marker = `Two attachments ${unique}`;
  try {
    const token = await login(page, baseUrl, alice.name, alice.password);
    await page.goto(`${baseUrl}?action=attach&sess=${token}`);
    assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Attach File');
    await page.setInputFiles('input[type=file][name=attach]', [
      { name: 'random.bin', mimeType: 'application/octet-stream', buffer: binary },
      { name: utf8Name, mimeType: 'text/plain', buffer: utf8Content },
    ]);
    await Promise.all([page.waitForNavigation(), page.click('input[name=B1]')]);
    assert.match(await page.innerText('body'), /2 files attached\./);
    assert.deepEqual(await listed(page), [[utf8Name, `${utf8Content.length} bytes`], ['random.bin', '5.0 MB']].sort());
    const files = folderFiles();
    assert.deepEqual(files, [utf8Name, 'random.bin'].sort());
    const stat = fs.statSync(path.join(folder(), 'random.bin'));
    assert.equal(stat.mode & 0o777, 0o600);

    // The compose page lists them in its third column.
    await Promise.all([page.waitForNavigation(), page.click('text=Write a message')]);
    assert.equal(await page.getAttribute('tr td[colspan]', 'colspan'), '3');
    assert.equal((await listed(page)).length, 2);
    await page.fill('input[name=emto]', 'bob@veskal.test');
    await page.fill('input[name=emsu]', marker);
    await page.fill('textarea[name=text]', `${marker}\nwith two files`);
    const read = await sendAndRead(page, marker);

    assert.deepEqual(read.defects, []);
    const byName = Object.fromEntries(read.files.map((f) => [f.name, f]));
    assert.deepEqual(Object.keys(byName).sort(), [utf8Name, 'random.bin'].sort());
    assert.equal(byName['random.bin'].size, binary.length);
    assert.equal(byName['random.bin'].sha256, sha256(binary));
    assert.equal(byName[utf8Name].sha256, sha256(utf8Content));
    assert.equal(byName[utf8Name].type, 'text/plain');
    assert.deepEqual(folderFiles(), []);
  } finally {
    await page.close();
  }
});

test('on the compose page: files attached while writing, one removed, what was typed kept', async () => {
  const page = await browser.newPage();
  const marker = `Compose attachments ${unique}`;
  const typed = { emto: 'bob@veskal.test', emcc: '', emsu: marker, text: `${marker}\nGrüße, typed before attaching` };
  const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), crypto.randomBytes(3000)]);
  try {
    const token = await login(page, baseUrl, alice.name, alice.password);
    await page.goto(`${baseUrl}?action=send&sess=${token}`);
    for (const [name, value] of Object.entries(typed)) await page.fill(`[name=${name}]`, value);
    const attach = async (files) => {
      await page.setInputFiles('input[type=file][name=attach]', files);
      await Promise.all([page.waitForNavigation(), page.click('input[name=attnow]')]);
    };
    await attach([{ name: 'drop me.txt', mimeType: 'text/plain', buffer: Buffer.from('not wanted') }]);
    await attach([{ name: 'picture', mimeType: 'application/octet-stream', buffer: png }]);
    assert.deepEqual((await listed(page)).map((r) => r[0]), ['drop me.txt', 'picture']);

    await Promise.all([page.waitForNavigation(), page.click('button[name=rmatt][value="drop me.txt"]')]);
    assert.equal(await page.title(), 'VESKAL v0.32 - VESKAL - Compose Message');
    assert.deepEqual((await listed(page)).map((r) => r[0]), ['picture']);
    assert.deepEqual(folderFiles(), ['picture']);
    for (const [name, value] of Object.entries(typed)) assert.equal(await page.inputValue(`[name=${name}]`), value, name);

    // A file chosen on the compose page goes with Send itself.
    const late = Buffer.from(`chosen just before Send ${unique}`);
    await page.setInputFiles('input[type=file][name=attach]', [{ name: 'late.txt', mimeType: 'text/plain', buffer: late }]);
    const read = await sendAndRead(page, marker);
    const byName = Object.fromEntries(read.files.map((f) => [f.name, f]));
    assert.deepEqual(Object.keys(byName).sort(), ['late.txt', 'picture']);
    // No extension: the type comes from the content.
    assert.equal(byName.picture.type, 'image/png');
    assert.equal(byName.picture.sha256, sha256(png));
    assert.equal(byName['late.txt'].sha256, sha256(late));
    assert.deepEqual(folderFiles(), []);
  } finally {
    await page.close();
  }
});

test('an upload past MaxAttachmentMB gets the error page and the file attached before is kept', async () => {
  const page = await browser.newPage();
  const kept = crypto.randomBytes(600 * 1024);
  try {
    await withIni(iniFile, { MaxAttachmentMB: '1' }, async () => {
      const token = await login(page, baseUrl, alice.name, alice.password);
      await page.goto(`${baseUrl}?action=attach&sess=${token}`);
      await page.setInputFiles('input[name=attach]', [{ name: 'kept.bin', mimeType: 'application/octet-stream', buffer: kept }]);
      await Promise.all([page.waitForNavigation(), page.click('input[name=B1]')]);
      assert.match(await page.innerText('body'), /1 file attached\./);

      await page.setInputFiles('input[name=attach]', [
        { name: 'too much.bin', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(500 * 1024) },
      ]);
      await Promise.all([page.waitForNavigation(), page.click('input[name=B1]')]);
      assert.equal(await page.title(), 'VESKAL - Error Message');
      assert.match(await page.innerText('body'), /may come to at most 1 MB in all.*The files attached before are kept\./s);
      assert.deepEqual(folderFiles(), ['kept.bin']);
      assert.equal(sha256(fs.readFileSync(path.join(folder(), 'kept.bin'))), sha256(kept));

      await page.goto(`${baseUrl}?action=send&sess=${token}`);
      assert.deepEqual(await listed(page), [['kept.bin', '600 KB']]);
    });
  } finally {
    await page.close();
  }
});
