// Reading international mail in a real browser: a mailbox of messages written the way real
// mailers write them (encoded words in several charsets, raw 8-bit headers, bodies in legacy
// charsets and transfer encodings, attachment names in RFC 2231 and RFC 2047 form). The inbox,
// the message view, the reply form and the downloads must show the characters that were meant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, baseUrl } from './browser.mjs';
import { makeMailbox, login, pageToken } from './mailbox.mjs';

const user = { name: 'intlreader', password: 'intlreader-pw' };

// The mailbox writes each character of a message text as one byte: raw UTF-8 goes in as its
// bytes, other charsets as \x escapes.
const utf8 = (text) => Buffer.from(text, 'utf8').toString('latin1');
const mime = (type, encoding) =>
  `MIME-Version: 1.0\nContent-Type: ${type}\n${encoding ? `Content-Transfer-Encoding: ${encoding}\n` : ''}`;
const base64 = (bytes) => Buffer.from(bytes).toString('base64').replace(/.{76}/g, '$&\n');

// What a downloaded attachment holds does not matter here, only its name.
const attachment = (type, params, disposition, content) =>
  `--b8\nContent-Type: ${type};${params}\nContent-Disposition: attachment;${disposition}\n` +
  `Content-Transfer-Encoding: base64\n\n${base64(content)}\n`;

// One message each, message n being cases[n - 1]. `subject`, `name` and `body` are what the
// pages must show; the raw forms are what the mailers sent. `reply`: the reply form is tried.
const cases = [
  {
    label: 'several encoded words in two charsets, lower-case names, Q with underscores',
    rawSubject: 'Re: =?utf-8?Q?D=C3=A9jeuner?= =?iso-8859-1?q?_=E0_midi?= tomorrow?',
    subject: 'Re: Déjeuner à midi tomorrow?',
    rawFrom: '=?UTF-8?Q?Andr=C3=A9_Dupont?= <andre@example.fr>',
    name: 'André Dupont',
    address: 'andre@example.fr',
    head: mime('text/plain; charset=iso-8859-1', 'quoted-printable'),
    rawBody: 'Rendez-vous =E0 la r=E9union de midi, caf=E9 compris.\n',
    body: 'Rendez-vous à la réunion de midi, café compris.',
    reply: true,
  },
  {
    label: 'a folded subject split inside a UTF-8 character, a raw UTF-8 name',
    // Cut by bytes, as Apple Mail and Outlook cut long subjects: the euro sign's first byte
    // ends the first word.
    rawSubject: '=?UTF-8?B?UHJlaXNsaXN0ZSAyMDI0IOKAkyBBbmdlYm90IMO8YmVyIDUwMCDi?=\n' +
      ' =?UTF-8?B?gqwgZsO8ciBkYXMgZ2FuemUgVGVhbQ==?=',
    subject: 'Preisliste 2024 – Angebot über 500 € für das ganze Team',
    rawFrom: utf8('Jürgen Groß <juergen@example.de>'),
    name: 'Jürgen Groß',
    address: 'juergen@example.de',
    head: mime('text/plain; charset="UTF-8"', 'quoted-printable'),
    rawBody: 'Das Angebot gilt bis Ende M=C3=A4rz =E2=80=93 Gr=C3=BC=C3=9Fe aus K=C3=B6ln.\n',
    body: 'Das Angebot gilt bis Ende März – Grüße aus Köln.',
    reply: true,
  },
  {
    label: 'KOI8-R',
    rawSubject: '=?koi8-r?B?8NLJ18XUIMnaIO3P08vX2Q==?=',
    subject: 'Привет из Москвы',
    rawFrom: '=?KOI8-R?B?6dfBziDwxdTSz9c=?= <ivan@example.ru>',
    name: 'Иван Петров',
    address: 'ivan@example.ru',
    head: mime('text/plain; charset=koi8-r', '8bit'),
    rawBody: '\xe4\xcf\xc2\xd2\xd9\xca \xc4\xc5\xce\xd8! \xf7\xd3\xd4\xd2\xc5\xde\xc1 \xd7 ' +
      '\xd0\xd1\xd4\xce\xc9\xc3\xd5 \xd7 10:00.\n',
    body: 'Добрый день! Встреча в пятницу в 10:00.',
    reply: true,
  },
  {
    label: 'ISO-2022-JP',
    rawSubject: '=?ISO-2022-JP?B?GyRCMnE1RCRONUQ7dk8/JEskRCQkJEYbKEI=?=',
    subject: '会議の議事録について',
    rawFrom: '=?iso-2022-jp?B?GyRCRURDZkJATzobKEI=?= <tanaka@example.jp>',
    name: '田中太郎',
    address: 'tanaka@example.jp',
    head: mime('text/plain; charset=ISO-2022-JP', '7bit'),
    rawBody: '\x1b$BL@F|$N2q5D$O8a8e;0;~$+$i$G$9!#\x1b(B\n',
    body: '明日の会議は午後三時からです。',
  },
  {
    label: 'ISO-8859-2, an encoded name holding a comma',
    rawSubject: '=?ISO-8859-2?Q?P=F8=EDjezd_do_Brna?=',
    subject: 'Příjezd do Brna',
    rawFrom: '=?ISO-8859-2?Q?Nov=E1kov=E1=2C_Jana?= <jana@example.cz>',
    name: 'Nováková, Jana',
    address: 'jana@example.cz',
    head: mime('text/plain; charset=ISO-8859-2', 'quoted-printable'),
    rawBody: 'P=F8ijedu v =FAter=FD ve 12:30, =B9est v=FDtah=F9.\n',
    body: 'Přijedu v úterý ve 12:30, šest výtahů.',
    reply: true,
  },
  {
    label: 'ISO-8859-7, a quoted name with a comma, HTML with only a meta charset',
    rawSubject: '=?iso-8859-7?B?yuHr5+zd8eEg4fD8IPTn7SDB6N7t4Q==?=',
    subject: 'Καλημέρα από την Αθήνα',
    rawFrom: '"Doe, Jane" <jane@example.org>',
    name: 'Doe, Jane',
    address: 'jane@example.org',
    to: '"Doe, Jane" <jane@example.org>, intlreader@veskal.test',
    head: mime('text/html'),
    rawBody: '<html><head><meta http-equiv="Content-Type" content="text/html; charset=iso-8859-7"></head>\n' +
      '<body><p>\xd4\xe9\xec\xde: 30 &euro; \xe1\xed\xdc \xdc\xf4\xef\xec\xef</p></body></html>\n',
    body: 'Τιμή: 30 € ανά άτομο',
  },
  {
    label: 'Windows-1252 word, a raw Latin-1 name, an unlabelled 8-bit body',
    rawSubject: '=?windows-1252?Q?=93Angebot=94_=96_caf=E9_cr=E8me?=',
    subject: '“Angebot” – café crème',
    rawFrom: 'Fran\xe7ois M\xfcller <francois@example.fr>',
    name: 'François Müller',
    address: 'francois@example.fr',
    head: '',
    rawBody: 'Preis: 20 \x80 \x96 \x93Sonderangebot\x94, na\xefve Caf\xe9.\n',
    body: 'Preis: 20 € – “Sonderangebot”, naïve Café.',
  },
  {
    label: 'a raw Latin-1 subject, an emoji in a name, attachment names',
    rawSubject: 'Caf\xe9 au lait \xe0 8h',
    subject: 'Café au lait à 8h',
    rawFrom: '=?utf-8?B?Wm/DqyDwn5iA?= <zoe@example.com>',
    name: 'Zoë 😀',
    address: 'zoe@example.com',
    head: mime('multipart/mixed; boundary="b8"'),
    rawBody: `\n--b8\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n${
      utf8('Anbei die Unterlagen für Köln.')}\n` +
      // RFC 2231 whole (Thunderbird, Mutt), RFC 2231 in pieces with a language (Mutt, long
      // names), RFC 2047 inside quotes (Outlook, Gmail).
      attachment('application/pdf', " name*=UTF-8''%C3%9Cbersicht%20%E2%82%AC.pdf",
        " filename*=UTF-8''%C3%9Cbersicht%20%E2%82%AC.pdf", '%PDF-1.4\n%fake\n') +
      attachment('application/vnd.oasis.opendocument.text',
        "\n name*0*=ISO-8859-1'de'Gr%FC%DFe%20an;\n name*1*=%20K%F6ln;\n name*2=\".odt\"",
        "\n filename*0*=ISO-8859-1'de'Gr%FC%DFe%20an;\n filename*1*=%20K%F6ln;\n filename*2=\".odt\"",
        'PK\x03\x04fake') +
      attachment('application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
        '\n name="=?UTF-8?B?0J7RgtGH0ZHRgiDQt9CwINC80LDQuS54bHN4?="',
        '\n filename="=?UTF-8?B?0J7RgtGH0ZHRgiDQt9CwINC80LDQuS54bHN4?="', 'PK\x03\x04fake') +
      '--b8--\n',
    body: 'Anbei die Unterlagen für Köln.',
    // Part number (as the links count them) -> the name as written.
    attachments: { 2: 'Übersicht €.pdf', 3: 'Grüße an Köln.odt', 4: 'Отчёт за май.xlsx' },
  },
  {
    label: 'emoji in an encoded subject, a raw UTF-8 Greek name, a Base64 UTF-8 body',
    rawSubject: '=?UTF-8?B?U29tbWVyZmVzdCDwn46JIGpldHp0IGFubWVsZGVuIPCfmIA=?=',
    subject: 'Sommerfest 🎉 jetzt anmelden 😀',
    rawFrom: utf8('Ελένη Παπαδοπούλου <eleni@example.gr>'),
    name: 'Ελένη Παπαδοπούλου',
    address: 'eleni@example.gr',
    head: mime('text/plain; charset=utf-8', 'base64'),
    rawBody: base64(Buffer.from('Grüße aus Köln – 日本語 Ελληνικά € 😀\n')),
    body: 'Grüße aus Köln – 日本語 Ελληνικά € 😀',
  },
];

const messages = cases.map((c, i) =>
  `From: ${c.rawFrom}\nTo: ${c.to ?? `${user.name}@veskal.test`}\nSubject: ${c.rawSubject}\n` +
  `Date: Tue, ${9 + i} Jan 2024 10:00:00 +0100\nMessage-ID: <intl-${i + 1}@example.org>\n${c.head}\n${c.rawBody}`);

let browser;
let page;
let sess;

before(async () => {
  makeMailbox(user.name, user.password, messages);
  browser = await launch();
  page = await browser.newPage();
  sess = await login(page, baseUrl, user.name, user.password);
});
after(async () => { await browser?.close(); });

async function open(query) {
  await page.goto(`${baseUrl}?${query}&sess=${sess}`);
  sess = (await pageToken(page)) ?? sess;
}

// Text that no page may show where the input was valid: the old tags for text that could not
// be converted, the replacement character, and encoded words or quoted-printable left as is.
function assertClean(text, where) {
  for (const bad of ['[UTF]', '[ISO]', '[UNI]', '\uFFFD', '=?']) {
    assert.ok(!text.includes(bad), `${where} shows "${bad}":\n${text}`);
  }
}

test('inbox: subjects and sender names decoded, the address in the title, a UTF-8 page', async (t) => {
  await open('action=inbox&start=0');
  for (const [i, c] of cases.entries()) {
    await t.test(c.label, async () => {
      const row = page.locator(`tr:has(input[type=checkbox][name="${i + 1}"])`);
      const cells = row.locator('td');
      assert.equal((await cells.nth(1).innerText()).trim(), c.subject);
      assert.equal((await cells.nth(3).innerText()).trim(), c.name);
      const titles = await cells.nth(3).evaluate((cell) =>
        [cell, ...cell.querySelectorAll('[title]')].map((e) => e.getAttribute('title') ?? ''));
      assert.ok(titles.some((title) => title.includes(c.address)), `${c.address} in a title of ${JSON.stringify(titles)}`);
    });
  }
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
  assertClean(await page.innerText('body'), 'the inbox');
});

test('message view: subject, sender name and body decoded', async (t) => {
  for (const [i, c] of cases.entries()) {
    await t.test(c.label, async () => {
      await open(`action=read&msg=${i + 1}`);
      const text = await page.innerText('body');
      assert.ok(text.includes(`Message ${i + 1}: ${c.subject}`), `the subject in:\n${text}`);
      assert.ok(text.includes(c.name), `"${c.name}" in:\n${text}`);
      assert.ok(text.includes(c.body), `"${c.body}" in:\n${text}`);
      for (const name of Object.values(c.attachments ?? {})) assert.ok(text.includes(name), `"${name}" in:\n${text}`);
      assertClean(text, 'the message');
      // A quoted name with a comma is one address: each mail link holds exactly one.
      for (const href of await page.$$eval('a[href^="mailto:"]', (links) => links.map((a) => a.href))) {
        assert.match(decodeURIComponent(href), /^mailto:[^@<>,\s]+@[^@<>,\s]+$/);
      }
      assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    });
  }
});

// Quoted-printable and 8-bit bodies in four charsets: what a reply quotes and the subject it offers.
test('reply form: subject and quoted text decoded', async (t) => {
  for (const [i, c] of cases.entries()) {
    if (!c.reply) continue;
    await t.test(c.label, async () => {
      await open(`action=read&msg=${i + 1}`);
      await Promise.all([page.waitForURL(/action=reply/), page.click('a:text-is("Reply")')]);
      sess = (await pageToken(page)) ?? sess;
      assert.equal(await page.inputValue('input[name=emsu]'), `Re: ${c.subject.replace(/^Re: /, '')}`);
      const to = await page.inputValue('input[name=emto]');
      assert.ok(to.includes(c.address) && !to.includes('=?'), to);
      const quoted = await page.inputValue('textarea[name=text]');
      assert.ok(quoted.includes(c.body), `"${c.body}" in:\n${quoted}`);
      assert.doesNotMatch(quoted, /=[0-9A-F]{2}/, 'no quoted-printable left');
      assertClean(quoted, 'the quote');
      assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    });
  }
});

// Raw 8-bit header and body text as UTF-8 where it is valid, else as Windows-1252.
test('header and source views: raw 8-bit text converted', async (t) => {
  for (const [view, n, line] of [
    ['headers', 2, 'From: Jürgen Groß <juergen@example.de>'],
    ['headers', 7, 'From: François Müller <francois@example.fr>'],
    ['source', 7, 'Preis: 20 € – “Sonderangebot”, naïve Café.'],
  ]) {
    await t.test(`${view} of message ${n}`, async () => {
      await open(`action=${view}&msg=${n}`);
      const text = await page.inputValue('textarea');
      assert.ok(text.includes(line) && !text.includes('\uFFFD'), `"${line}" in:\n${text}`);
      assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    });
  }
});

test('downloads: the attachment names decoded', async (t) => {
  const n = cases.findIndex((c) => c.attachments) + 1;
  await open(`action=read&msg=${n}`);
  for (const [seq, name] of Object.entries(cases[n - 1].attachments)) {
    await t.test(name, async () => {
      const link = await page.$(`a[href*="action=att"][href*="&seq=${seq}&"]`);
      assert.ok(link, `a link to part ${seq}`);
      const url = new URL(await link.getAttribute('href'), page.url()).href;
      // Spaces may come as underscores, as the plain file name has always had them.
      const names = [name, name.replaceAll(' ', '_')];
      const tab = await browser.newPage();
      try {
        const [download] = await Promise.all([
          tab.waitForEvent('download', { timeout: 15_000 }),
          // A download ends the navigation with an error, by design.
          tab.goto(url).catch(() => {}),
        ]);
        assert.ok(names.includes(download.suggestedFilename()),
          `suggested "${download.suggestedFilename()}" for "${name}"`);
      } finally {
        await tab.close();
      }
      // Chromium also reads an encoded word in filename=; other browsers need the name in
      // filename*=UTF-8'', beside a plain ASCII filename=.
      const disposition = (await page.request.get(url)).headers()['content-disposition'] ?? '';
      assert.match(disposition, /^attachment;[\x20-\x7e]+$/);
      assert.match(disposition, /;\s*filename="[^"]+"/);
      const extended = /filename\*=UTF-8''([^;\s]+)/i.exec(disposition)?.[1];
      assert.ok(extended && names.includes(decodeURIComponent(extended)), disposition);
    });
  }
});
