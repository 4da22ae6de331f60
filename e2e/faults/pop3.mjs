// A scripted POP3 server on 127.0.0.1 for fault tests. It serves a small mailbox correctly
// unless the current script says otherwise for the greeting or for a command word: then it
// writes the script's bytes, stalls, closes, or does whatever a function does with the socket.
// Each connection follows the script in force when it was accepted, so one server serves a
// whole test file and each case only swaps the script.
import net from 'node:net';

export const STALL = Symbol('stall');  // read on, never answer
export const CLOSE = Symbol('close');  // close the connection instead of answering

// A message as a server stores it: CR LF line ends, no dot-stuffing yet.
export function message(subject, body = 'Hello.\r\n', extraHeaders = '') {
  return `From: Fault Test <fault@veskal.test>\r\nTo: user@veskal.test\r\nSubject: ${subject}\r\n` +
    `Date: Mon, 2 Jan 2023 10:00:00 +0000\r\nMessage-ID: <${subject.replace(/\W/g, '')}@veskal.test>\r\n` +
    `${extraHeaders}\r\n${body}`;
}

const stuffed = (text) => text.replace(/^\./gm, '..');

function defaultReply(mailbox, word, arg) {
  const n = Number(arg.split(' ')[0]);
  const has = Number.isInteger(n) && n >= 1 && n <= mailbox.length;
  const size = (m) => Buffer.byteLength(m, 'latin1');
  switch (word) {
    case 'USER': case 'PASS': case 'NOOP': case 'RSET': return '+OK\r\n';
    case 'QUIT': return CLOSE;
    case 'STAT': return `+OK ${mailbox.length} ${mailbox.reduce((t, m) => t + size(m), 0)}\r\n`;
    case 'LIST':
      if (arg) return has ? `+OK ${n} ${size(mailbox[n - 1])}\r\n` : '-ERR no such message\r\n';
      return `+OK\r\n${mailbox.map((m, i) => `${i + 1} ${size(m)}\r\n`).join('')}.\r\n`;
    case 'UIDL':
      if (arg) return has ? `+OK ${n} uid-${n}\r\n` : '-ERR no such message\r\n';
      return `+OK\r\n${mailbox.map((_, i) => `${i + 1} uid-${i + 1}\r\n`).join('')}.\r\n`;
    case 'TOP': {
      if (!has) return '-ERR no such message\r\n';
      const m = mailbox[n - 1];
      const end = m.indexOf('\r\n\r\n');
      return `+OK\r\n${stuffed(end < 0 ? m : m.slice(0, end + 4))}.\r\n`;
    }
    case 'RETR':
      return has ? `+OK ${size(mailbox[n - 1])} octets\r\n${stuffed(mailbox[n - 1])}.\r\n` : '-ERR no such message\r\n';
    case 'DELE': return has ? '+OK deleted\r\n' : '-ERR no such message\r\n';
    default: return '-ERR unknown command\r\n';
  }
}

// Starts the server on an ephemeral port. `script` is { greeting?, mailbox?, [WORD]? }: each
// entry a string (written as latin1), STALL, CLOSE, or a function (socket, arg) that acts.
export async function startPop3() {
  let script = {};
  const sockets = new Set();
  const commands = [];
  const act = (socket, what, arg) => {
    if (what === STALL) return;
    if (what === CLOSE) socket.destroy();
    else if (typeof what === 'function') what(socket, arg);
    else socket.write(Buffer.from(what, 'latin1'));
  };
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    // Nothing here may outlive a test by much: a stalled connection ends on its own.
    socket.setTimeout(120_000, () => socket.destroy());
    const current = script;
    act(socket, current.greeting ?? '+OK fault server ready\r\n', '');
    let buffer = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      buffer += chunk;
      for (let end = buffer.indexOf('\r\n'); end >= 0 && !socket.destroyed; end = buffer.indexOf('\r\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const space = line.indexOf(' ');
        const word = (space < 0 ? line : line.slice(0, space)).toUpperCase();
        const arg = space < 0 ? '' : line.slice(space + 1);
        commands.push(word === 'PASS' ? 'PASS' : line);
        const mailbox = current.mailbox ?? [];
        act(socket, word in current ? current[word] : defaultReply(mailbox, word, arg), arg);
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    // The script for connections from now on; the commands seen so far are forgotten.
    use(next) {
      script = next;
      commands.length = 0;
    },
    commands,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
