// Headless Chromium from Debian, driven by playwright-core, with the flags a machine without
// a network needs: nothing may try to reach an update, sync or metrics service.
import { chromium } from 'playwright-core';

export const baseUrl = process.env.VESKAL_URL;

export function launch() {
  if (!baseUrl) {
    throw new Error('VESKAL_URL is not set: run through scripts/servers/with-servers.sh (make e2e)');
  }
  return chromium.launch({
    executablePath: process.env.VESKAL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 60_000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Collects the Content-Security-Policy violations the page reports in its console; a test
// asserts the list stays empty.
export function watchPolicy(page) {
  const seen = [];
  page.on('console', (msg) => {
    const text = msg.text();
    if (/Content Security Policy/i.test(text)) seen.push(`${page.url()}: ${text}`);
  });
  return seen;
}
