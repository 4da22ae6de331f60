// A scripted SMTP server on 127.0.0.1 for fault tests. It takes mail like a plain server
// (greeting, HELO or EHLO, MAIL FROM, RCPT TO, DATA, the message, QUIT) unless the script
// names a step to fail at, where it answers with the script's reply or closes the connection.
// After a 421 it closes, as RFC 5321 has a server do; after a refused greeting it answers every
// command but QUIT with 503, so a client that goes on anyway gets nowhere.
import net from 'node:net';

export const CLOSE = Symbol('close');
export const STEPS = ['greeting', 'helo', 'mail', 'rcpt', 'data', 'end'];

const stepOf = (line) => {
  const upper = line.toUpperCase();
  if (upper.startsWith('HELO') || upper.startsWith('EHLO')) return 'helo';
  if (upper.startsWith('MAIL FROM:')) return 'mail';
  if (upper.startsWith('RCPT TO:')) return 'rcpt';
  if (upper === 'DATA') return 'data';
  if (upper === 'QUIT') return 'quit';
  return 'other';
};

const ok = {
  greeting: '220 fault.veskal.test ESMTP ready\r\n', helo: '250 fault.veskal.test\r\n',
  mail: '250 2.1.0 OK\r\n', rcpt: '250 2.1.5 OK\r\n', data: '354 Go ahead\r\n',
  end: '250 2.0.0 queued\r\n', quit: '221 2.0.0 bye\r\n', other: '500 5.5.2 what?\r\n',
};

// Starts the server on an ephemeral port. use({ step, reply }) makes later connections fail at
// that step: reply is a reply line (CR LF added) or CLOSE. use({}) takes mail normally.
// `messages` collects the texts of messages taken, `commands` every command line.
export async function startSmtp() {
  let script = {};
  const sockets = new Set();
  const messages = [];
  const commands = [];
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.setTimeout(60_000, () => socket.destroy());
    socket.setEncoding('latin1');
    const current = script;
    let refusedGreeting = false;
    // Answers at a step: the scripted failure there, else the normal reply. False when closed.
    const answer = (step) => {
      if (current.step === step) {
        if (current.reply === CLOSE) {
          socket.destroy();
          return false;
        }
        socket.write(`${current.reply}\r\n`);
        if (current.reply.startsWith('421')) {
          socket.end();
          return false;
        }
        if (step === 'greeting') refusedGreeting = true;
        return true;
      }
      if (refusedGreeting && step !== 'quit') {
        socket.write('503 5.5.1 no greeting given\r\n');
        return true;
      }
      socket.write(ok[step]);
      if (step === 'quit') socket.end();
      return step !== 'quit';
    };
    if (!answer('greeting')) return;
    let buffer = '';
    let inData = false;
    socket.on('data', (chunk) => {
      buffer += chunk;
      while (!socket.destroyed) {
        if (inData) {
          const end = buffer.indexOf('\r\n.\r\n');
          if (end < 0) return;
          messages.push(buffer.slice(0, end + 2));
          buffer = buffer.slice(end + 5);
          inData = false;
          if (!answer('end')) return;
          continue;
        }
        const end = buffer.indexOf('\r\n');
        if (end < 0) return;
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        commands.push(line);
        const step = stepOf(line);
        if (!answer(step)) return;
        if (step === 'data' && current.step !== 'data' && !refusedGreeting) inData = true;
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    use(next) {
      script = next;
      messages.length = 0;
      commands.length = 0;
    },
    messages,
    commands,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
