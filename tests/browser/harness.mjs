// Browser test harness: starts the real executable on a free loopback port
// with a fresh data folder, talks HTTP to it, and opens pages in Debian's
// chromium through playwright-core. A page fails its test on any console
// error, uncaught exception or content-security-policy violation.
//
// Test files take test, before and after from here, not from node:test:
// where playwright-core is not installed or no chromium is found, every test
// is reported as skipped with a reason that starts with SKIPPED ("no browser
// to drive", which tests/browser/CMakeLists.txt looks for to show the file
// as skipped rather than passed), and the hooks, which would start the
// server and the browser, do not run. A chromium that is there but does not
// start still fails.
import * as nodeTest from 'node:test';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import net from 'node:net';

export const BIN = process.env.TOLVERN_BIN;
export const SHOTS = process.env.TOLVERN_SHOTS || join(tmpdir(), 'tolvern-shots');
if (!BIN) throw new Error('set TOLVERN_BIN to the tolvern executable');

export const SKIPPED = 'no browser to drive';
const INSTALL = ' (scripts/install-deps.sh installs it)';

// Only the package itself missing means there is nothing to drive; an
// installed package that fails to load is an error like any other.
let chromium = null;
let unavailable = null;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  if (e.code !== 'ERR_MODULE_NOT_FOUND' || !/Cannot find package 'playwright-core'/.test(e.message)) throw e;
  unavailable = SKIPPED + ': playwright-core is not installed' + INSTALL;
}

// CHROMIUM names the browser; otherwise the first chromium on PATH.
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    const p = join(dir, 'chromium');
    if (existsSync(p)) return p;
  }
  return null;
}
const browserPath = chromiumPath();
if (!unavailable && !browserPath) unavailable = SKIPPED + ': chromium is not on PATH' + INSTALL;

// Why the browser tests cannot run here, or null.
export const UNAVAILABLE = unavailable;
export function test(name, fn) {
  return UNAVAILABLE ? nodeTest.test(name, { skip: UNAVAILABLE }) : nodeTest.test(name, fn);
}
export function before(fn) { if (!UNAVAILABLE) nodeTest.before(fn); }
export function after(fn) { if (!UNAVAILABLE) nodeTest.after(fn); }

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitHealthy(url, child, log) {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error('tolvern exited early: ' + log.join(''));
    try {
      const r = await fetch(url + '/healthz');
      if (r.ok) return;
    } catch (_) { /* not listening yet */ }
    await new Promise(r => setTimeout(r, 50));
  }
  throw new Error('tolvern did not become healthy: ' + log.join(''));
}

// One server with its own data folder. `api` talks JSON to it with the
// session of whoever signed in through `login` (or an API key).
export async function startServer(env = {}) {
  const port = await freePort();
  const data = mkdtempSync(join(tmpdir(), 'tolvern-browser-'));
  const log = [];
  const child = spawn(BIN, ['-listen', '127.0.0.1:' + port, '-data', data], {
    // The release server is asked when an administrator opens the account
    // view, and names are looked up for monitors: by default both are
    // loopback ports where nothing listens.
    env: { PATH: process.env.PATH, HOME: data, TOLVERN_UPDATE_SERVER: 'http://127.0.0.1:9', TOLVERN_DNS_SERVERS: '127.0.0.1:9', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', d => log.push(String(d)));
  child.stderr.on('data', d => log.push(String(d)));
  const url = 'http://127.0.0.1:' + port;
  await waitHealthy(url, child, log);
  let cookie = '';
  const api = async (method, path, body, headers = {}) => {
    const r = await fetch(url + path, {
      method,
      headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}), ...headers },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return json;
  };
  const server = {
    url, port, data, log, api,
    // Signs in over the API and keeps the session cookie for `api`.
    async login(email, password) {
      const r = await fetch(url + '/api/v1/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }) });
      if (!r.ok) throw new Error('login: ' + r.status + ' ' + await r.text());
      cookie = r.headers.get('set-cookie').split(';')[0];
      return cookie;
    },
    async setup(name, email, password) {
      const r = await fetch(url + '/api/v1/setup', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, email, password }) });
      if (!r.ok) throw new Error('setup: ' + r.status + ' ' + await r.text());
      cookie = r.headers.get('set-cookie').split(';')[0];
      return cookie;
    },
    async stop() {
      // A server that died under a test says why.
      if (child.exitCode !== null || child.signalCode !== null)
        console.error('tolvern ended by itself (' + (child.exitCode ?? child.signalCode) + '):\n' + log.join('').slice(-4000));
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise(r => { const t = setTimeout(() => { child.kill('SIGKILL'); r(); }, 8000); child.on('exit', () => { clearTimeout(t); r(); }); });
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
  return server;
}

// Playwright gives every launch a fresh, empty profile of its own.
export async function launch() {
  return chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page that records every console error, uncaught exception, failed
// request to another origin and CSP violation; `clean()` throws on any.
export async function openPage(browser, { colorScheme = 'light', width = 1280, height = 860, userAgent, locale, timezoneId } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width, height }, userAgent, locale, timezoneId });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const problems = [];
  const allowed = [];  // [path pattern, status] of error replies a test expects
  // Chromium logs every error reply as a console error; those are judged by
  // the reply itself below, so that a test can expect one.
  page.on('console', m => {
    if (m.type() === 'error' && !/^Failed to load resource: the server responded with a status of \d+/.test(m.text()))
      problems.push('console: ' + m.text());
  });
  page.on('response', r => {
    if (r.status() < 400) return;
    const path = new URL(r.url()).pathname;
    if (!allowed.some(([re, st]) => re.test(path) && st === r.status())) problems.push('reply ' + r.status() + ' for ' + r.request().method() + ' ' + r.url());
  });
  // Every request the page makes, so a test can check where they went.
  page.requests = [];
  page.on('request', r => page.requests.push(r.url()));
  page.allow = (re, status) => allowed.push([re, status]);
  page.on('pageerror', e => problems.push('exception: ' + e.message));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', e => {
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.problems = problems;
  page.clean = (...origins) => {
    const foreign = page.requests.filter(u => !u.startsWith('data:') && !origins.some(o => u.startsWith(o + '/')));
    if (origins.length && foreign.length) problems.push('requests to other origins: ' + foreign.join(' '));
    if (problems.length) throw new Error('page problems:\n' + problems.join('\n'));
  };
  page.shot = async (name) => {
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, name + '.png'), fullPage: true });
  };
  return page;
}

// Opens the console at `hash`, signs in through its form and waits for the
// view to finish loading.
export async function signIn(browser, srv, who, hash = '#users', opts = {}) {
  const page = await openPage(browser, opts);
  if (opts.allow) opts.allow(page);
  if (opts.clock) await page.clock.install();  // the page's timers, moved by the test
  await page.goto(srv.url + '/' + hash);
  await page.getByLabel('E-mail').fill(who.email);
  await page.getByLabel('Password').fill(who.password);
  await page.getByLabel('Password').press('Enter');
  await page.locator('h1#title').waitFor();
  await settled(page);
  return page;
}
export const settled = page => page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));

// Shows a console view afresh: moving to the same address would not render again.
export async function show(page, srv, hash) {
  const url = srv.url + '/' + hash;
  if (page.url() === url) await page.reload(); else await page.goto(url);
  await page.locator('h1#title').waitFor();
  await settled(page);
}

// Polls `fn` until it holds, or fails naming `what`.
export async function until(what, fn, ms = 8000) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await fn()) return; await new Promise(r => setTimeout(r, 100)); }
  throw new Error('timed out waiting for ' + what);
}

