// Requests to the program two ways: over HTTP through Apache, and as a child process with a CGI
// environment, which is the only way to see the exit status of the request process itself.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

// A multipart/form-data body as a browser posts it.
export function multipart(fields) {
  const boundary = `----veskalfault${Math.random().toString(16).slice(2)}`;
  let body = '';
  for (const [name, value] of Object.entries(fields))
    body += `--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`;
  body += `--${boundary}--\r\n`;
  return { body: Buffer.from(body, 'latin1'), contentType: `multipart/form-data; boundary=${boundary}` };
}

// One HTTP request without keep-alive: { status, headers, body (latin1), ms, complete }.
// `complete` is false when the connection ended before the response did.
export function httpRequest(url, { method = 'GET', body, contentType, timeoutMs = 90_000, agent = false,
  extraHeaders = {} } = {}) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const headers = { ...extraHeaders };
    if (body) {
      headers['Content-Type'] = contentType;
      headers['Content-Length'] = body.length;
    }
    const req = http.request(url, { method, headers, agent, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('latin1'),
        ms: Date.now() - started, complete: res.complete,
      }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url} gave no response within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

// The "sess" value of a login redirect, as it stands in the Location header.
export function tokenOf(location) {
  return /[?&]sess=([^&]*)/.exec(location ?? '')?.[1];
}

export const loginFields = (user, password) => ({ hostname: '127.0.0.1', userid: user, password });

// Sets key=value in the [Config] section of INI text (CR LF lines), adding the line if needed.
export function iniSet(text, key, value) {
  const line = new RegExp(`^${key}=[^\r\n]*`, 'm');
  if (line.test(text)) return text.replace(line, `${key}=${value}`);
  return text.replace('[Config]\r\n', `[Config]\r\n${key}=${value}\r\n`);
}

// Replaces a file the way the program writes its INI file (new file, rename), keeping owner
// and mode.
export function writeAtomically(file, content) {
  const old = fs.statSync(file);
  const temp = `${file}.e2e-${process.pid}`;
  fs.writeFileSync(temp, content, { mode: old.mode & 0o777 });
  fs.chownSync(temp, old.uid, old.gid);
  fs.renameSync(temp, file);
}

// Runs fn with the given [Config] keys set in the INI file, and puts the file back afterwards.
export async function withIni(iniFile, settings, fn) {
  const saved = fs.readFileSync(iniFile);
  let ini = saved.toString('latin1');
  for (const [key, value] of Object.entries(settings)) ini = iniSet(ini, key, value);
  writeAtomically(iniFile, Buffer.from(ini, 'latin1'));
  try {
    return await fn();
  } finally {
    writeAtomically(iniFile, saved);
  }
}

// The program copied into a private directory with its own INI file, run once per request with
// an environment like Apache's. The files it keeps beside itself land there and go with it.
export class DirectCgi {
  constructor(program, ini) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veskal-fault-'));
    this.program = path.join(this.dir, 'veskal.cgi');
    fs.copyFileSync(program, this.program);
    fs.chmodSync(this.program, 0o755);
    fs.writeFileSync(path.join(this.dir, 'VESKAL.ini'), ini, 'latin1');
  }

  // { exitCode, signal, timedOut, status, headers, body, ms }; a killed run has timedOut set.
  run({ query = '', method = 'GET', body, contentType, timeoutMs = 90_000 } = {}) {
    const env = {
      PATH: '/usr/bin:/bin', GATEWAY_INTERFACE: 'CGI/1.1', REQUEST_METHOD: method,
      HTTP_HOST: '127.0.0.1', REMOTE_ADDR: '127.0.0.1', SERVER_SOFTWARE: 'Apache/2.4',
      SCRIPT_NAME: '/cgi-bin/veskal.cgi', HTTP_USER_AGENT: 'Mozilla/5.0 (X11; Linux x86_64)',
      QUERY_STRING: query, temp: this.dir,
    };
    if (body) {
      env.CONTENT_TYPE = contentType;
      env.CONTENT_LENGTH = String(body.length);
    }
    const started = Date.now();
    return new Promise((resolve, reject) => {
      const child = spawn(this.program, [], { cwd: this.dir, env, stdio: ['pipe', 'pipe', 'pipe'] });
      const out = [];
      let timedOut = false;
      const timer = setTimeout(() => { timedOut = true; child.kill('SIGKILL'); }, timeoutMs);
      child.stdout.on('data', (c) => out.push(c));
      child.stderr.resume();
      child.on('error', reject);
      child.stdin.on('error', () => {});
      child.stdin.end(body);
      child.on('close', (exitCode, signal) => {
        clearTimeout(timer);
        const text = Buffer.concat(out).toString('latin1');
        const split = text.search(/\r?\n\r?\n/);
        const head = split < 0 ? text : text.slice(0, split);
        const headers = {};
        for (const line of head.split(/\r?\n/)) {
          const colon = line.indexOf(':');
          if (colon > 0) headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
        }
        const status = Number(/^Status:\s*(\d+)/im.exec(head)?.[1] ?? (headers.location ? 302 : 200));
        resolve({ exitCode, signal, timedOut, status, headers,
          body: split < 0 ? '' : text.slice(split).replace(/^\r?\n\r?\n/, ''), ms: Date.now() - started });
      });
    });
  }

  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}
