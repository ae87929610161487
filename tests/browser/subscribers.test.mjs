// Subscribing on the public status page and the console's subscribers view,
// against a server whose mail goes to a loopback port where nothing
// listens (the mails fail; the pages do not wait for them): the form is
// offered only once an administrator opens subscriptions, it shows the
// server's answer and its refusal, the feed is linked either way, and the
// console lists, finds and removes subscribers and shows the setting.
import assert from 'node:assert/strict';
import { test, before, after, startServer, launch, openPage, signIn, show, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };

let srv, browser;
before(async () => {
  srv = await startServer({ TOLVERN_URL: 'http://127.0.0.1', TOLVERN_SMTP_HOST: '127.0.0.1', TOLVERN_SMTP_PORT: '9' });
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
});
after(async () => { await browser?.close(); await srv?.stop(); });

async function statusPage(opts = {}) {
  const page = await openPage(browser, opts);
  await page.goto(srv.url + '/status');
  await page.locator('#banner', { hasText: 'All systems are operational' }).waitFor();
  return page;
}

test('closed subscriptions: the page offers the feed only', async () => {
  const page = await statusPage();
  const feed = page.getByRole('link', { name: 'Atom feed' });
  await feed.waitFor();
  assert.equal(await feed.getAttribute('href'), '/status.atom');
  assert.equal(await page.locator('link[rel="alternate"][type="application/atom+xml"]').getAttribute('href'), '/status.atom');
  // The page has asked whether it may offer the form, and it may not.
  await until('the availability question', () => page.requests.some(u => u.endsWith('/status/subscribe')));
  assert.equal(await page.locator('#subscribe').isHidden(), true);
  page.clean(srv.url);
  await page.context().close();
});

test('open subscriptions: the form refuses a malformed address and answers a good one alike', async () => {
  await srv.api('PUT', '/api/v1/settings/subscribers', { open: true });
  for (const colorScheme of ['light', 'dark']) {
    const page = await statusPage({ colorScheme });
    page.allow(/^\/status\/subscribe$/, 400);
    const email = page.getByLabel('Your e-mail address');
    await email.waitFor();
    await email.fill('not an address');
    await page.getByRole('button', { name: 'Subscribe' }).click();
    await page.locator('#subresult.bad', { hasText: 'Enter an e-mail address such as name@example.com' }).waitFor();
    // A new address and the same one again get the same answer.
    for (const address of [colorScheme + '@example.com', colorScheme + '@example.com']) {
      await email.fill(address);
      const [reply] = await Promise.all([
        page.waitForResponse(r => r.url().endsWith('/status/subscribe') && r.request().method() === 'POST'),
        page.getByRole('button', { name: 'Subscribe' }).click()]);
      assert.equal(reply.status(), 200);
      await page.locator('#subresult.ok', { hasText: 'Check your inbox' }).waitFor();
      assert.equal(await email.inputValue(), '', 'the form is cleared');
    }
    await page.shot('status-subscribe-' + colorScheme);
    page.clean(srv.url);
    await page.context().close();
  }
});

test('the console lists subscribers, finds and removes one, and closes subscriptions', async () => {
  await srv.api('PUT', '/api/v1/settings/subscribers', { open: true });
  await srv.api('POST', '/status/subscribe', { email: 'zoe@example.com' });
  const page = await signIn(browser, srv, ADMIN, '#subscribers');
  const open = page.getByLabel('Let visitors subscribe by e-mail on the status page');
  assert.equal(await open.isChecked(), true);
  assert.equal(await page.getByRole('link', { name: srv.url + '/status.atom' }).count(), 1);
  const rows = page.locator('table.rows tbody tr');
  await until('three subscribers', async () => await rows.count() === 3);
  assert.match(await rows.first().innerText(), /zoe@example\.com[\s\S]*waiting/);
  await page.shot('subscribers-light');

  await page.getByLabel('Find an address').fill('dark');
  await until('one row found', async () => await rows.count() === 1);
  await page.getByRole('button', { name: 'Remove: dark@example.com' }).click();
  const dlg = page.getByRole('dialog', { name: 'Remove dark@example.com?' });
  await dlg.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('Removed: dark@example.com').waitFor();
  await until('two subscribers left', async () => await page.locator('table.rows tbody tr').count() === 2);
  const left = await srv.api('GET', '/api/v1/subscribers');
  assert.deepEqual(left.map(s => s.email).sort(), ['light@example.com', 'zoe@example.com']);

  await open.uncheck();
  await page.getByText('Subscriptions are closed').waitFor();
  assert.equal((await srv.api('GET', '/api/v1/settings/subscribers')).open, false);
  page.clean(srv.url);
  await page.context().close();

  const dark = await signIn(browser, srv, ADMIN, '#subscribers', { colorScheme: 'dark' });
  await dark.locator('table.rows').first().waitFor();
  await dark.shot('subscribers-dark');
  dark.clean(srv.url);
  await dark.context().close();
  // The page no longer offers the form.
  const pub = await statusPage();
  await until('the availability question', () => pub.requests.some(u => u.endsWith('/status/subscribe')));
  await pub.getByRole('link', { name: 'Atom feed' }).waitFor();
  assert.equal(await pub.locator('#subscribe').isHidden(), true);
  pub.clean(srv.url);
  await pub.context().close();
});
