// Maintenance windows in the browser, against the real server: the
// console's view (its empty state, the form of a one-off window with a
// refusal shown in it, the row in force, the change to a weekly window in a
// named zone, the deletion), the mark on a check made inside a window in a
// monitor's details, and the public status page with maintenance in
// progress and coming, light and dark.
import assert from 'node:assert/strict';
import { test, before, after, startServer, launch, openPage, signIn, settled, show as showView, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };

let srv, browser, shop;
before(async () => {
  srv = await startServer();
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
  // A public monitor of a closed loopback port, checked every 10 s: every
  // check fails, and the second would make it down.
  shop = await srv.api('POST', '/api/v1/monitors', { name: 'Shop', kind: 'tcp', target: '127.0.0.1:9', intervalS: 10, allowPrivate: true, enabled: true, public: true });
});
after(async () => { await browser?.close(); await srv?.stop(); });

const show = (page, hash) => showView(page, srv, hash);
// A datetime-local value in UTC, the zone of the test's browser.
const utcInput = t => new Date(t * 1000).toISOString().slice(0, 16);
const minute = t => Math.floor(t / 60) * 60;

test('maintenance: a one-off window from the form, then weekly in Berlin, then deleted', async () => {
  // The refusal of the form is expected.
  const page = await signIn(browser, srv, ADMIN, '#maintenance', { timezoneId: 'UTC', allow: p => p.allow(/^\/api\/v1\/maintenance$/, 400) });
  await page.getByText('No maintenance windows yet.').waitFor();
  await page.shot('maintenance-empty-light');

  await page.locator('.empty').getByRole('button', { name: 'Add window' }).click();
  let dlg = page.getByRole('dialog', { name: 'Add maintenance window' });
  const now = minute(Date.now() / 1000);
  await dlg.getByLabel('Title').fill('Database upgrade');
  await dlg.getByLabel('Public description').fill('Orders are taken again at 03:00.');
  await dlg.getByLabel('Starts', { exact: true }).fill(utcInput(now - 600));
  await dlg.getByLabel('Ends').fill(utcInput(now - 1200));
  await dlg.getByLabel('Shop').check();
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.getByRole('alert').filter({ hasText: 'End must be after start' }).waitFor();
  await dlg.getByLabel('Ends').fill(utcInput(now + 3000));
  await dlg.getByRole('button', { name: 'Save' }).click();
  const row = page.getByRole('row', { name: /Database upgrade/ });
  await row.waitFor();
  assert.match(await row.textContent(), /Orders are taken again at 03:00\..*Shop.*in force until/);
  const [stored] = await srv.api('GET', '/api/v1/maintenance');
  assert.deepEqual([stored.repeat, stored.start, stored.end, stored.monitors, stored.allMonitors],
    ['once', now - 600, now + 3000, [shop.id], false]);
  await page.shot('maintenance-data-light');
  const dark = await signIn(browser, srv, ADMIN, '#maintenance', { timezoneId: 'UTC', colorScheme: 'dark' });
  await dark.getByRole('row', { name: /Database upgrade/ }).waitFor();
  await dark.shot('maintenance-data-dark');
  dark.clean(srv.url);
  await dark.context().close();

  // The monitor's checks inside the window carry the mark.
  await until('a check in maintenance', async () => (await srv.api('GET', '/api/v1/monitors/' + shop.id + '/checks')).some(c => c.maintenance), 15000);
  await show(page, '#monitors');
  await page.getByRole('button', { name: 'Details: Shop' }).click();
  const details = page.getByRole('dialog', { name: 'Shop' });
  await details.getByText('in maintenance').first().waitFor();
  await page.shot('maintenance-check-details-light');
  await page.keyboard.press('Escape');
  assert.deepEqual((await srv.api('GET', '/api/v1/alerts?status=open')).length, 0, 'no alert inside the window');

  await show(page, '#maintenance');
  await page.getByRole('button', { name: 'Edit: Database upgrade' }).click();
  dlg = page.getByRole('dialog', { name: 'Edit maintenance window' });
  await dlg.getByLabel('Repeats').selectOption('weekly');
  assert.equal(await dlg.getByLabel('Ends').isVisible(), false, 'the one-off times are hidden');
  await dlg.getByLabel('Tuesday').check();
  await dlg.getByLabel('Thursday').check();
  await dlg.getByLabel('Starts at').fill('03:30');
  await dlg.getByLabel('Lasts (minutes)').fill('90');
  await dlg.getByLabel('Time zone').fill('Europe/Berlin');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('row', { name: /Every Tuesday, Thursday at 03:30 \(Europe\/Berlin\) for 90 minutes/ }).waitFor();
  const [weekly] = await srv.api('GET', '/api/v1/maintenance');
  assert.deepEqual([weekly.repeat, weekly.days, weekly.time, weekly.durationMin, weekly.timezone, weekly.start, weekly.created],
    ['weekly', ['tue', 'thu'], '03:30', 90, 'Europe/Berlin', 0, stored.created]);
  await settled(page);
  await page.shot('maintenance-weekly-light');

  await page.getByRole('button', { name: 'Delete: Database upgrade' }).click();
  await page.getByRole('dialog', { name: 'Delete Database upgrade?' }).getByRole('button', { name: 'Delete' }).click();
  await page.getByText('No maintenance windows yet.').waitFor();
  page.clean(srv.url);
  await page.context().close();
});

test('the status page shows maintenance in progress, its monitor, and what comes', async () => {
  const now = Math.floor(Date.now() / 1000);
  const made = [
    await srv.api('POST', '/api/v1/maintenance', { title: 'Payment provider switch', description: 'Card payments pause for a few minutes.', start: now - 300, end: now + 3600, monitors: [shop.id] }),
    await srv.api('POST', '/api/v1/maintenance', { title: 'Data centre power test', start: now + 2 * 86400, end: now + 2 * 86400 + 7200, allMonitors: true }),
  ];
  for (const colorScheme of ['light', 'dark']) {
    const page = await openPage(browser, { colorScheme });
    await page.goto(srv.url + '/status');
    await page.locator('#banner', { hasText: 'Scheduled maintenance is in progress' }).waitFor();
    const items = page.locator('#maintenance article');
    await until('two windows', async () => await items.count() === 2);
    assert.match(await items.nth(0).textContent(), /Payment provider switch.*in progress.*Card payments pause for a few minutes\./);
    assert.match(await items.nth(1).textContent(), /Data centre power test.*scheduled/);
    assert.match(await page.locator('.service').filter({ hasText: 'Shop' }).textContent(), /maintenance/);
    await page.shot('status-maintenance-' + colorScheme);
    page.clean(srv.url);
    await page.context().close();
  }
  for (const w of made) await srv.api('DELETE', '/api/v1/maintenance/' + w.id);
});
