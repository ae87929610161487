// The operator console in a real browser against the real server: first-run
// setup, signing in and out, the session ending, dialogs and the keyboard,
// the drawer on a phone, render order, and the views whose data lives in
// accounts, channels and topics.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test, before, after, startServer, launch, openPage, signIn, settled, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };
const MEMBER = { name: 'Max Member', email: 'max@example.com', password: 'member password 1' };
// Every view of the console, by its address.
const VIEWS = ['alerts', 'incidents', 'oncall', 'monitors', 'websites', 'channels', 'users', 'topics', 'account'];

let srv, browser;
before(async () => { srv = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.stop(); });

const signedIn = (opts = {}, who = ADMIN, hash = '#users') => signIn(browser, srv, who, hash, opts);
async function heading(page, text) {
  await page.locator('h1#title', { hasText: text }).waitFor();
}

test('first-run setup creates the administrator and opens the alerts view', async () => {
  const page = await openPage(browser);
  await page.goto(srv.url + '/');
  await page.getByRole('heading', { name: 'Set up Tolvern' }).waitFor();
  await page.shot('setup-light');
  assert.ok(await page.getByText('At least 10 characters').isVisible());
  // A short password is refused by the server and the form says why.
  page.allow(/^\/api\/v1\/setup$/, 400);
  await page.getByLabel('Name').fill(ADMIN.name);
  await page.getByLabel('E-mail').fill(ADMIN.email);
  await page.getByLabel('Password').fill('short');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await page.getByRole('alert').filter({ hasText: /password/i }).waitFor();
  await page.getByLabel('Password').fill(ADMIN.password);
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await heading(page, 'Alerts');
  assert.equal(await page.locator('[data-tab="alerts"]').first().getAttribute('aria-current'), 'page');
  await page.getByText('No open alerts').waitFor();
  assert.ok(await page.getByText(ADMIN.email).isVisible());
  page.clean(srv.url);
  await page.context().close();
  await srv.login(ADMIN.email, ADMIN.password);
  await srv.api('POST', '/api/v1/users', { ...MEMBER, role: 'member', phone: '' });
});

test('sign in: a wrong password shows the reason; sign out returns to the form', async () => {
  const page = await openPage(browser);
  page.allow(/^\/api\/v1\/login$/, 401);
  await page.goto(srv.url + '/');
  await page.getByLabel('E-mail').fill(ADMIN.email);
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').filter({ hasText: 'wrong email or password' }).waitFor();
  await page.shot('signin-light');
  await page.getByLabel('Password').fill(ADMIN.password);
  await page.getByLabel('Password').press('Enter');
  await heading(page, 'Alerts');
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  const state = await page.evaluate(() => fetch('/api/v1/state').then(r => r.json()));
  assert.equal(state.user, null);
  page.clean(srv.url);
  await page.context().close();
});

test('a session that ends on the server returns to the sign-in form with the reason', async () => {
  const page = await signedIn();
  page.allow(/^\/api\/v1\//, 401);
  const cookie = (await page.context().cookies()).find(c => c.name === 'tolvern_session');
  // Sign this session out behind the page's back.
  await fetch(srv.url + '/api/v1/logout', { method: 'POST', headers: { Cookie: 'tolvern_session=' + cookie.value } });
  await page.getByRole('link', { name: 'Channels' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByRole('alert').filter({ hasText: 'Your session ended. Sign in again to continue.' }).waitFor();
  page.clean(srv.url);
  await page.context().close();
});

test('a hash that names no view shows the alerts view', async () => {
  const page = await signedIn();
  for (const hash of ['#nosuchview', '#/', '#/constructor', '#']) {
    await page.goto(srv.url + '/#users');
    await heading(page, 'People');
    await page.goto(srv.url + '/' + hash);
    await heading(page, 'Alerts');
  }
  page.clean(srv.url);
  await page.context().close();
});

test('keyboard only: a dialog takes focus, keeps Tab inside, closes on Escape and gives focus back', async () => {
  const page = await signedIn();
  await page.goto(srv.url + '/#channels');
  await heading(page, 'Channels');
  const opener = page.locator('#headerAction button');
  await opener.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Add channel' });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('dialog')), 'focus left the dialog after ' + (i + 1) + ' presses');
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Add channel');
  page.clean(srv.url);
  await page.context().close();
});

test('channels: empty state, add through the form, test reaches a webhook, delete asks first', async () => {
  const hits = [];
  const hook = http.createServer((req, res) => {
    let body = '';
    req.on('data', d => { body += d; });
    req.on('end', () => { hits.push({ method: req.method, url: req.url, body }); res.end('ok'); });
  });
  await new Promise(r => hook.listen(0, '127.0.0.1', r));
  try {
    const page = await signedIn();
    await page.goto(srv.url + '/#channels');
    await page.getByText('No notification channels yet').waitFor();
    await page.locator('.empty').getByRole('button', { name: 'Add channel' }).click();
    const dlg = page.getByRole('dialog', { name: 'Add channel' });
    await dlg.getByLabel('Name').fill('Ops hook');
    await dlg.getByLabel('Target').fill('http://127.0.0.1:' + hook.address().port + '/hook');
    await dlg.getByLabel('Format').selectOption('json');
    await dlg.getByLabel('Allow private network addresses').check();
    // By default a channel receives everything; this one critical alerts
    // tagged db or web.
    assert.deepEqual([await dlg.getByLabel('Minimum severity').inputValue(), await dlg.getByLabel('Tags').inputValue(),
      await dlg.getByLabel('Incidents too').isChecked()], ['', '', true]);
    await dlg.getByLabel('Minimum severity').selectOption('critical');
    await dlg.getByLabel('Tags').fill('DB, web');
    await dlg.getByLabel('Incidents too').uncheck();
    await page.shot('channel-form-light');
    // E-mail channels have neither format nor private-network option.
    await dlg.getByLabel('Kind').selectOption('email');
    assert.equal(await dlg.getByLabel('Format').isVisible(), false);
    await dlg.getByLabel('Kind').selectOption('webhook');
    await dlg.getByRole('button', { name: 'Save' }).click();
    await dlg.waitFor({ state: 'detached' });
    await page.getByRole('cell', { name: 'Ops hook', exact: true }).waitFor();
    const [stored] = await srv.api('GET', '/api/v1/channels');
    assert.deepEqual([stored.kind, stored.format, stored.allowPrivate, stored.enabled, stored.target], ['webhook', 'json', true, true, '••••••••']);
    assert.deepEqual(stored.rule, { minSeverity: 'critical', tags: ['db', 'web'], incidents: false });
    await page.getByRole('cell', { name: 'critical only · alerts tagged db or web · no incidents' }).waitFor();
    await page.shot('channels-light');

    await page.getByRole('button', { name: 'Send a test to Ops hook' }).click();
    await page.getByRole('status').filter({ hasText: 'Test sent to Ops hook' }).waitFor();
    await until('the test delivery', () => hits.length > 0);
    assert.equal(hits.length, 1);
    assert.equal(hits[0].url, '/hook');

    // Editing without a new target keeps the stored one.
    await page.getByRole('button', { name: 'Edit: Ops hook' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit channel' });
    assert.deepEqual([await edit.getByLabel('Minimum severity').inputValue(), await edit.getByLabel('Tags').inputValue(),
      await edit.getByLabel('Incidents too').isChecked()], ['critical', 'db, web', false], 'the form shows the stored rule');
    // A tag that breaks the rule is refused with its field named.
    page.allow(/^\/api\/v1\/channels\/[0-9a-f]+$/, 400);
    await edit.getByLabel('Tags').fill('db, no tag');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.getByText('Rule.tags: a tag is 1-64 letters, digits, -, _, . or : (not "no tag")').waitFor();
    await edit.getByLabel('Minimum severity').selectOption('');
    await edit.getByLabel('Tags').fill('');
    await edit.getByLabel('Incidents too').check();
    await edit.getByLabel('Name').fill('Ops webhook');
    await edit.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('cell', { name: 'Ops webhook', exact: true }).waitFor();
    await page.getByRole('cell', { name: 'Everything', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Send a test to Ops webhook' }).click();
    await page.getByRole('status').filter({ hasText: 'Test sent to Ops webhook' }).waitFor();
    await until('the second test delivery', () => hits.length >= 2);
    assert.equal(hits.length, 2, 'the kept target still receives');

    await page.getByRole('button', { name: 'Delete: Ops webhook' }).click();
    const ask = page.getByRole('dialog', { name: 'Delete Ops webhook?' });
    await ask.getByText('Notifications will no longer be delivered to it.').waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await srv.api('GET', '/api/v1/channels')).length, 1);
    await page.getByRole('button', { name: 'Delete: Ops webhook' }).click();
    await page.getByRole('dialog', { name: 'Delete Ops webhook?' }).getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No notification channels yet').waitFor();
    assert.equal((await srv.api('GET', '/api/v1/channels')).length, 0);
    page.clean(srv.url);
    await page.context().close();
  } finally { hook.close(); }
});

test('a channel\'s page: its queue and last attempts; the rate limit set in the form', async () => {
  // Refuses the first delivery with 503 (kept for a retry), takes the rest.
  let calls = 0;
  const hook = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => { res.statusCode = calls++ === 0 ? 503 : 204; res.end(); });
  });
  await new Promise(r => hook.listen(0, '127.0.0.1', r));
  try {
    const page = await signedIn();
    const made = await srv.api('POST', '/api/v1/channels', { name: 'Queue hook', kind: 'webhook', target: 'http://127.0.0.1:' + hook.address().port + '/q', format: 'json', allowPrivate: true, enabled: true });
    await srv.api('POST', '/api/v1/alerts', { key: 'browser-queue', summary: 'queue check', severity: 'critical' });
    await until('the first attempt', async () => (await srv.api('GET', '/api/v1/channels/' + made.id + '/deliveries')).attempts.length > 0);
    await page.goto(srv.url + '/#channels');
    await page.getByRole('link', { name: 'Queue hook' }).click();
    await page.locator('h1#title', { hasText: 'Queue hook' }).waitFor();
    await page.getByText('1 note waits for delivery').waitFor();
    const row = page.locator('table.rows tbody tr').first();
    await row.getByText('retrying').waitFor();
    await row.getByText('the webhook answered 503 Service Unavailable').waitFor();
    await page.shot('channel-deliveries-light');

    await page.getByRole('button', { name: 'Edit channel' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit channel' });
    await edit.getByLabel('Most notes a minute').fill('5');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    await page.getByText('at most 5 a minute').waitFor();
    const [stored] = (await srv.api('GET', '/api/v1/channels')).filter(c => c.id === made.id);
    assert.equal(stored.maxPerMinute, 5);
    // Out of range: the server's message, naming the field.
    page.allow(/^\/api\/v1\/channels\/[0-9a-f]+$/, 400);
    await page.getByRole('button', { name: 'Edit channel' }).click();
    const again = page.getByRole('dialog', { name: 'Edit channel' });
    await again.getByLabel('Most notes a minute').evaluate(el => { el.removeAttribute('max'); el.value = '20000'; });
    await again.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'MaxPerMinute must be between 0 and 10000' }).waitFor();
    await again.getByRole('button', { name: 'Cancel' }).click();
    await srv.api('DELETE', '/api/v1/channels/' + made.id);
    page.clean(srv.url);
    await page.context().close();
  } finally { hook.close(); }
});

test('people: an administrator adds a person; a member sees the list without the controls', async () => {
  const page = await signedIn();
  await page.goto(srv.url + '/#users');
  await page.getByRole('cell', { name: MEMBER.email }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Delete: ' + ADMIN.name }).count(), 0, 'no deleting oneself');
  await page.locator('#headerAction button').click();
  const dlg = page.getByRole('dialog', { name: 'Add person' });
  await dlg.getByLabel('Name').fill('Nia New');
  await dlg.getByLabel('E-mail').fill('nia@example.com');
  await dlg.getByLabel('Password').fill('nia password 12');
  assert.equal(await dlg.getByLabel('Role').inputValue(), 'member');
  await dlg.getByRole('button', { name: 'Add person' }).click();
  await page.getByRole('cell', { name: 'nia@example.com' }).waitFor();
  await page.shot('people-light');
  const nia = (await srv.api('GET', '/api/v1/users')).find(u => u.email === 'nia@example.com');
  assert.equal(nia.role, 'member');
  await page.getByRole('button', { name: 'Delete: Nia New' }).click();
  await page.getByRole('dialog', { name: 'Delete Nia New?' }).getByRole('button', { name: 'Delete person' }).click();
  await page.getByRole('cell', { name: 'nia@example.com' }).waitFor({ state: 'detached' });
  page.clean(srv.url);
  await page.context().close();

  const mp = await signedIn({}, MEMBER);
  await mp.goto(srv.url + '/#users');
  await mp.getByRole('cell', { name: ADMIN.email }).waitFor();
  assert.equal(await mp.locator('#headerAction button').count(), 0);
  assert.equal(await mp.getByRole('button', { name: /^Set password/ }).count(), 0);
  await mp.goto(srv.url + '/#channels');
  await mp.getByText('No notification channels yet').waitFor();
  assert.equal(await mp.getByRole('button', { name: 'Add channel' }).count(), 0, 'members cannot add channels');
  mp.clean(srv.url);
  await mp.context().close();
});

test('topics: a message published from the view arrives in the open stream', async () => {
  const page = await signedIn();
  await page.goto(srv.url + '/#topics');
  await heading(page, 'Topics');
  await page.getByLabel('Topic', { exact: true }).fill('deploys');
  await page.getByRole('button', { name: 'Watch', exact: true }).click();
  await page.getByRole('heading', { name: 'Messages on deploys' }).waitFor();
  await page.getByText('Live').waitFor();
  await page.getByLabel('Message', { exact: true }).fill('Version 2 is out');
  await page.getByLabel('Title').fill('Deploy');
  await page.getByLabel('Priority').selectOption('4');
  await page.getByLabel('Tags').fill('release, prod');
  await page.getByRole('button', { name: 'Publish to deploys' }).click();
  const item = page.getByRole('list', { name: 'Messages' }).getByRole('listitem').first();
  await item.getByText('Version 2 is out').waitFor();
  assert.match(await item.textContent(), /Deploy.*priority 4|priority 4.*Deploy/s);
  assert.deepEqual(await item.locator('.tag').allTextContents(), ['release', 'prod']);
  // A title and tags beyond ASCII arrive as written.
  await page.getByLabel('Message', { exact: true }).fill('Zweite Runde');
  await page.getByLabel('Title').fill('Déploiement 🚀');
  await page.getByLabel('Tags').fill('grün');
  await page.getByRole('button', { name: 'Publish to deploys' }).click();
  const second = page.getByRole('list', { name: 'Messages' }).getByRole('listitem').first();
  await second.getByText('Zweite Runde').waitFor();
  await second.getByText('Déploiement 🚀').waitFor();
  assert.deepEqual(await second.locator('.tag').allTextContents(), ['grün']);
  // A message from elsewhere shows up too, newest first.
  await srv.api('POST', '/deploys', 'Hotfix', { 'Content-Type': 'text/plain' });
  await page.getByRole('list', { name: 'Messages' }).getByRole('listitem').first().getByText('Hotfix').waitFor();
  await page.shot('topics-light');
  // Leaving the view closes the stream.
  await page.getByRole('link', { name: 'People' }).click();
  await heading(page, 'People');
  assert.equal(await page.evaluate(() => S.stream), null);
  page.clean(srv.url);
  await page.context().close();
});

test('account: an API key is shown once and works; deleting asks first', async () => {
  const page = await signedIn();
  await page.goto(srv.url + '/#account');
  await page.getByText('No API keys').waitFor();
  await page.getByRole('main').getByRole('button', { name: 'Create API key' }).click();
  const dlg = page.getByRole('dialog', { name: 'Create API key' });
  await dlg.getByLabel('Name').fill('backup script');
  await dlg.getByRole('button', { name: 'Create key' }).click();
  const shown = page.getByRole('dialog', { name: 'Your new API key' });
  const token = (await shown.locator('pre').textContent()).trim();
  assert.match(token, /^tv_[A-Za-z0-9_-]{43}$/);
  const r = await fetch(srv.url + '/api/v1/apikeys', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal(r.status, 200);
  await shown.getByRole('button', { name: 'Done' }).click();
  await page.getByText('backup script').waitFor();
  assert.equal(await page.getByText(token).count(), 0, 'the key is not shown again');
  await page.getByRole('button', { name: 'Delete key: backup script' }).click();
  await page.getByRole('dialog', { name: 'Delete API key?' }).getByRole('button', { name: 'Delete key' }).click();
  await page.getByText('No API keys').waitFor();
  page.clean(srv.url);
  await page.context().close();
});

test('changing one\'s own password signs out here too', async () => {
  const page = await signedIn({}, MEMBER);
  await page.goto(srv.url + '/#account');
  await page.getByRole('button', { name: 'Change password' }).click();
  const dlg = page.getByRole('dialog', { name: 'Change your password' });
  await dlg.getByLabel('New password').fill('a new member password');
  await dlg.getByRole('button', { name: 'Set password' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  MEMBER.password = 'a new member password';
  page.clean(srv.url);
  await page.context().close();
});

test('a slow reply for an old view never replaces a newer view', async () => {
  const page = await signedIn();
  let release;
  const gate = new Promise(r => { release = r; });
  await page.route('**/api/v1/channels', async route => { await gate; await route.continue(); });
  await page.goto(srv.url + '/#channels');
  await page.goto(srv.url + '/#users');
  await page.getByRole('cell', { name: ADMIN.email }).waitFor();
  release();
  await new Promise(r => setTimeout(r, 400));
  await heading(page, 'People');
  assert.equal(await page.getByText('No notification channels yet').count(), 0);
  page.clean(srv.url);
  await page.context().close();
});

test('on a phone the navigation is a drawer that Escape closes', async () => {
  const page = await signedIn({ width: 360, height: 740 });
  const nav = page.getByRole('navigation', { name: 'Main' });
  assert.equal(await nav.isVisible(), false);
  const menu = page.getByRole('button', { name: 'Menu' });
  await menu.click();
  await nav.getByRole('link', { name: 'Topics' }).waitFor();
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');
  await page.shot('drawer-360-light');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.shell.open'));
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Menu');
  await menu.click();
  await nav.getByRole('link', { name: 'People' }).click();
  await heading(page, 'People');
  await page.waitForFunction(() => !document.querySelector('.shell.open'));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, 'the page scrolls sideways by ' + overflow + ' px');
  page.clean(srv.url);
  await page.context().close();
});

test('every control has an accessible name, in every view', async () => {
  const page = await signedIn();
  const cdp = await page.context().newCDPSession(page);
  const roles = new Set(['button', 'link', 'textbox', 'combobox', 'checkbox', 'radio', 'spinbutton', 'searchbox', 'menuitem', 'tab']);
  for (const view of VIEWS) {
    await page.goto(srv.url + '/#' + view);
    await settled(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const nameless = nodes.filter(n => !n.ignored && roles.has(n.role?.value) && !(n.name?.value || '').trim());
    assert.deepEqual(nameless.map(n => n.role.value), [], 'controls without a name in ' + view);
  }
  page.clean(srv.url);
  await page.context().close();
});

test('screenshots of the views in light and dark, wide and narrow', async () => {
  await srv.api('POST', '/api/v1/channels', { name: 'Team mail', kind: 'email', target: 'ops@example.com', enabled: true });
  await srv.api('POST', '/alerts', 'Disk almost full on db-1', { 'Content-Type': 'text/plain', Title: 'Disk', Priority: '5', Tags: 'disk' });
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height, tag] of [[1280, 860, ''], [360, 740, '-360']]) {
      const page = await signedIn({ colorScheme, width, height });
      for (const view of VIEWS) {
        await page.goto(srv.url + '/#' + view);
        await settled(page);
        if (view === 'topics') await page.getByText('Disk almost full').waitFor();
        await page.shot(view + tag + '-' + colorScheme);
      }
      page.clean(srv.url);
      await page.context().close();
    }
  }
});
