// Two-factor sign-in and the sessions list in a real browser against the
// real server: setting codes up from the account view (the secret read from
// the page, the code computed here with node's HMAC-SHA1), the sign-in that
// then asks for a code, a recovery code, the list of one's sessions with
// ending another, and codes required by an administrator, which a person
// without them sets up before anything else. The server's clock file moves
// its clock by whole steps, so that each sign-in has a code never used.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdtempSync, writeFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test, before, after, startServer, launch, openPage, signIn, settled } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };
const MEMBER = { name: 'Max Member', email: 'max@example.com', password: 'member password 1' };
const FIREFOX = 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0';

// RFC 4648 Base32 to bytes, spaces ignored.
function base32(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const out = [];
  let value = 0, bits = 0;
  for (const c of text.replace(/\s/g, '').toUpperCase()) {
    const i = alphabet.indexOf(c);
    if (i < 0) throw new Error('not Base32: ' + text);
    value = ((value << 5) | i) & 0xffff;
    bits += 5;
    if (bits >= 8) { out.push((value >>> (bits - 8)) & 0xff); bits -= 8; }
  }
  return Buffer.from(out);
}
// The RFC 6238 code of Unix second t: HMAC-SHA1 of the 30-second step.
function totp(secret, t) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(t / 30)));
  const mac = createHmac('sha1', base32(secret)).update(counter).digest();
  const o = mac[mac.length - 1] & 0x0f;
  const v = ((mac[o] & 0x7f) << 24) | (mac[o + 1] << 16) | (mac[o + 2] << 8) | mac[o + 3];
  return String(v % 1000000).padStart(6, '0');
}

let srv, browser, clockDir, clockFile;
let ahead = 0;
// Moves the server's clock two steps on and gives its time now: the code of
// that time (one step either way included) was never used.
async function nextStep() {
  ahead += 60;
  writeFileSync(clockFile + '.next', ahead + '\n');
  renameSync(clockFile + '.next', clockFile);
  await new Promise(r => setTimeout(r, 60));  // the server reads it every 20 ms
  return Date.now() / 1000 + ahead;
}

before(async () => {
  clockDir = mkdtempSync(join(tmpdir(), 'tolvern-clock-'));
  clockFile = join(clockDir, 'clock');
  writeFileSync(clockFile, '0\n');
  srv = await startServer({ TOLVERN_CLOCK_FILE: clockFile });
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
  await srv.api('POST', '/api/v1/users', { ...MEMBER, role: 'member', phone: '' });
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  if (clockDir) rmSync(clockDir, { recursive: true, force: true });
});

// Sets codes up in the dialog or card on the page: the secret read from the
// page, the first code computed here. Gives the secret and the recovery codes.
async function setUpCodes(page, scope) {
  const img = scope.locator('img.qr');
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^data:image\/svg\+xml,/);
  assert.ok(await img.evaluate(el => el.complete && el.naturalWidth > 0), 'the QR code is drawn');
  const secret = (await scope.locator('code.secret').textContent()).replace(/\s/g, '');
  assert.match(secret, /^[A-Z2-7]{32}$/);
  // A wrong code is refused in the form.
  page.allow(/^\/api\/v1\/account\/totp\/confirm$/, 400);
  const now = await nextStep();
  await scope.getByLabel('Code from the app').fill(totp(secret, now + 900));
  await scope.getByRole('button', { name: 'Turn on' }).click();
  await scope.getByRole('alert').filter({ hasText: 'Wrong code' }).waitFor();
  await scope.getByLabel('Code from the app').fill(totp(secret, now));
  await scope.getByRole('button', { name: 'Turn on' }).click();
  return secret;
}
async function recoveryCodes(list) {
  await list.waitFor();
  const codes = (await list.locator('li').allTextContents()).map(s => s.trim());
  assert.equal(codes.length, 10);
  for (const c of codes) assert.match(c, /^[a-z2-9]{4}-[a-z2-9]{4}$/);
  return codes;
}
// Fills the sign-in form; the code step follows when the server asks for it.
async function signInWithCode(page, who, code) {
  await page.goto(srv.url + '/');
  await page.getByLabel('E-mail').fill(who.email);
  await page.getByLabel('Password').fill(who.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('status').filter({ hasText: 'Enter the code from your authenticator app.' }).waitFor();
  await page.getByLabel('Code', { exact: true }).fill(code);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

let adminSecret, adminRecovery;

test('account: two-factor sign-in is set up from a QR code, then sign-in asks for a code', async () => {
  const page = await signIn(browser, srv, ADMIN, '#account');
  const card = page.locator('section.card', { hasText: 'Two-factor sign-in' });
  await card.getByText('off', { exact: true }).waitFor();
  await card.getByRole('button', { name: 'Turn on two-factor sign-in' }).click();
  const dlg = page.getByRole('dialog', { name: 'Turn on two-factor sign-in' });
  await page.shot('totp-setup-light');
  adminSecret = await setUpCodes(page, dlg);
  const shown = page.getByRole('dialog', { name: 'Your recovery codes' });
  adminRecovery = await recoveryCodes(shown.getByRole('list', { name: 'Recovery codes' }));
  await page.shot('totp-recovery-codes-light');
  await shown.getByRole('button', { name: 'Done' }).click();
  await card.getByText('10 recovery codes left.').waitFor();
  assert.equal((await srv.api('GET', '/api/v1/account/totp')).enabled, true);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  page.clean(srv.url);
  await page.context().close();

  // The password alone asks for the code; a wrong one says so; the right one signs in.
  const again = await openPage(browser);
  again.allow(/^\/api\/v1\/login$/, 401);
  const now = await nextStep();
  await signInWithCode(again, ADMIN, totp(adminSecret, now + 900));
  await again.getByRole('alert').filter({ hasText: 'wrong code' }).waitFor();
  await again.shot('signin-code-light');
  await again.getByLabel('Code', { exact: true }).fill(totp(adminSecret, now));
  await again.getByRole('button', { name: 'Sign in' }).click();
  await again.locator('h1#title', { hasText: 'Alerts' }).waitFor();
  again.clean(srv.url);
  await again.context().close();

  // A recovery code serves once, in place of the app's code.
  const byRecovery = await openPage(browser);
  byRecovery.allow(/^\/api\/v1\/login$/, 401);
  await signInWithCode(byRecovery, ADMIN, adminRecovery[2].toUpperCase());
  await byRecovery.locator('h1#title', { hasText: 'Alerts' }).waitFor();
  await byRecovery.goto(srv.url + '/#account');
  await byRecovery.locator('section.card', { hasText: 'Two-factor sign-in' }).getByText('9 recovery codes left.').waitFor();
  byRecovery.clean(srv.url);
  await byRecovery.context().close();
});

test('account: the sessions list shows where one is signed in; ending one signs that browser out', async () => {
  const here = await signIn(browser, srv, MEMBER, '#account', { userAgent: FIREFOX });
  const there = await signIn(browser, srv, MEMBER, '#alerts');
  await here.reload();
  await settled(here);
  const sessions = here.getByRole('list', { name: 'Sessions' });
  await sessions.locator('li').nth(1).waitFor();
  assert.equal(await sessions.locator('li').count(), 2);
  const mine = sessions.locator('li', { hasText: 'this browser' });
  assert.match(await mine.textContent(), /Firefox on Linux/);
  assert.match(await mine.textContent(), /127\.0\.0\.1/);
  assert.equal(await mine.getByRole('button').count(), 0, 'this browser signs out with Sign out');
  await here.shot('sessions-light');
  const other = sessions.locator('li').filter({ hasNotText: 'this browser' });
  await other.getByRole('button', { name: /^End session: Chrome on Linux, 127\.0\.0\.1$/ }).click();
  await here.getByRole('dialog', { name: 'End this session?' }).getByRole('button', { name: 'End session' }).click();
  await here.getByText('Session ended').waitFor();
  await sessions.locator('li').nth(1).waitFor({ state: 'detached' });
  assert.equal(await sessions.locator('li').count(), 1);

  // The ended browser is back at the sign-in form with the reason.
  there.allow(/^\/api\/v1\//, 401);
  await there.getByRole('link', { name: 'Channels' }).click();
  await there.getByRole('heading', { name: 'Sign in' }).waitFor();
  await there.getByRole('alert').filter({ hasText: 'Your session ended. Sign in again to continue.' }).waitFor();
  here.clean(srv.url);
  there.clean(srv.url);
  await here.context().close();
  await there.context().close();
});

test('people: with codes required, a person without them sets them up before anything else', async () => {
  const admin = await openPage(browser);
  admin.allow(/^\/api\/v1\/login$/, 401);
  await signInWithCode(admin, ADMIN, totp(adminSecret, await nextStep()));
  await admin.locator('h1#title', { hasText: 'Alerts' }).waitFor();
  await admin.goto(srv.url + '/#users');
  await settled(admin);
  await admin.getByLabel('Require it for everyone').check();
  await admin.getByText('Two-factor sign-in is required').waitFor();
  assert.equal((await srv.api('GET', '/api/v1/settings/access')).requireTOTP, true);

  // The member signs in with the password and meets the set-up first.
  const member = await openPage(browser);
  member.allow(/^\/api\/v1\/account\/totp\/confirm$/, 400);
  await member.goto(srv.url + '/');
  await member.getByLabel('E-mail').fill(MEMBER.email);
  await member.getByLabel('Password').fill(MEMBER.password);
  await member.getByLabel('Password').press('Enter');
  await member.getByRole('heading', { name: 'Turn on two-factor sign-in' }).waitFor();
  assert.equal(await member.locator('nav').count(), 0, 'no navigation before the set-up');
  member.allow(/^\/api\/v1\/alerts$/, 403);
  assert.equal(await member.evaluate(() => fetch('/api/v1/alerts', { headers: { 'Content-Type': 'application/json' } }).then(r => r.status)), 403);
  await member.shot('totp-required-light');
  await setUpCodes(member, member.locator('main'));
  await recoveryCodes(member.getByRole('list', { name: 'Recovery codes' }));
  await member.getByRole('button', { name: 'Continue' }).click();
  await member.locator('h1#title', { hasText: 'Alerts' }).waitFor();
  member.clean(srv.url);
  await member.context().close();

  // The administrator sees the member with codes and resets them.
  await admin.reload();
  await settled(admin);
  const row = admin.getByRole('row', { name: new RegExp(MEMBER.name) });
  await row.getByText('on', { exact: true }).waitFor();
  await admin.shot('people-totp-light');
  await admin.getByRole('button', { name: 'Reset two-factor: ' + MEMBER.name }).click();
  await admin.getByRole('dialog', { name: 'Reset two-factor sign-in of ' + MEMBER.name + '?' }).getByRole('button', { name: 'Reset' }).click();
  await row.getByText('off', { exact: true }).waitFor();
  assert.equal(await admin.getByRole('button', { name: 'Reset two-factor: ' + MEMBER.name }).count(), 0);
  admin.clean(srv.url);
  await admin.context().close();
});
