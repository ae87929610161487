// Incidents in the console (declared from an alert, its detail view) and the
// public status page over the real status data, against the real server.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test, before, after, startServer, launch, openPage, signIn, settled, show as showView, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };
const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36';

let srv, browser, target;
before(async () => {
  srv = await startServer();
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
  // A loopback web server for the monitors to check.
  target = http.createServer((req, res) => { res.end('all good'); });
  await new Promise(r => target.listen(0, '127.0.0.1', r));
});
after(async () => { target?.close(); await browser?.close(); await srv?.stop(); });

const signedIn = (hash, opts = {}) => signIn(browser, srv, ADMIN, hash, opts);
const show = (page, hash) => showView(page, srv, hash);

test('an incident declared from an alert opens its detail view: status, comments, template', async () => {
  await srv.api('POST', '/api/v1/alerts', { key: 'api-5xx', summary: 'API answers 500', severity: 'critical' });
  const page = await signedIn('#alerts');
  await page.getByRole('button', { name: 'Details: API answers 500' }).click();
  await page.getByRole('dialog', { name: 'API answers 500' }).getByRole('button', { name: 'Declare incident' }).click();
  const form = page.getByRole('dialog', { name: 'Declare incident' });
  assert.equal(await form.getByLabel('Title').inputValue(), 'API answers 500');
  assert.equal(await form.getByLabel('Severity').inputValue(), 'sev2');
  await form.getByLabel('Severity').selectOption('sev1');
  await form.getByRole('button', { name: 'Declare incident' }).click();
  await page.waitForURL(/#incidents\/[0-9a-f]{18}$/);
  const id = page.url().split('/').pop();
  await page.locator('h1#title', { hasText: 'API answers 500' }).waitFor();
  const inc = await srv.api('GET', '/api/v1/incidents/' + id);
  assert.equal(inc.severity, 'sev1');
  assert.equal(inc.alertIds.length, 1);
  const alert = await srv.api('GET', '/api/v1/alerts/' + inc.alertIds[0]);
  assert.equal(alert.incidentId, id);

  await page.getByRole('region', { name: 'Linked alerts' }).getByText('API answers 500').waitFor();
  // A status change asks first; cancelling changes nothing.
  await page.getByLabel('Status', { exact: true }).selectOption('monitoring');
  let change = page.getByRole('dialog', { name: 'Change status' });
  await change.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByLabel('Status', { exact: true }).inputValue(), 'investigating');
  assert.equal((await srv.api('GET', '/api/v1/incidents/' + id)).status, 'investigating');
  await page.getByLabel('Status', { exact: true }).selectOption('identified');
  change = page.getByRole('dialog', { name: 'Change status' });
  await change.getByLabel('Note').fill('The deploy of 14:00 broke it');
  assert.equal(await change.getByLabel('Post on the status page').isChecked(), false, 'internal unless ticked');
  await page.shot('incident-status-dialog-light');
  await change.getByRole('button', { name: 'Change status' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved: status' }).waitFor();
  // The comment box: internal unless ticked.
  await page.getByLabel('Comment').fill('Rolled back the deploy');
  await page.getByLabel('Comment').press('Enter');
  await page.locator('.timeline').getByText('Rolled back the deploy').waitFor();
  await page.getByLabel('Comment').press('Enter');  // blank: ignored
  await page.getByLabel('Comment').fill('We rolled back a faulty release');
  await page.getByRole('checkbox', { name: 'Post on the status page' }).check();
  await page.getByRole('button', { name: 'Post comment' }).click();
  await page.getByRole('status').filter({ hasText: 'also on the status page' }).waitFor();
  assert.equal(await page.getByRole('checkbox', { name: 'Post on the status page' }).isChecked(), false, 'the next comment starts internal');
  // A note posted with a status change.
  await page.getByLabel('Status', { exact: true }).selectOption('monitoring');
  change = page.getByRole('dialog', { name: 'Change status' });
  await change.getByLabel('Note').fill('A fix is in place');
  await change.getByLabel('Post on the status page').check();
  await change.getByRole('button', { name: 'Change status' }).click();
  await page.getByRole('status').filter({ hasText: 'note on the status page' }).waitFor();
  await page.getByLabel('Show on the public status page').check();
  await page.getByRole('status').filter({ hasText: 'shown on the status page' }).waitFor();
  const after = await srv.api('GET', '/api/v1/incidents/' + id);
  assert.deepEqual([after.status, after.public], ['monitoring', true]);
  assert.equal(after.timeline.filter(e => e.kind === 'comment').length, 2);
  const shown = ['declared sev1: API answers 500', 'status investigating to identified', 'We rolled back a faulty release',
    'status identified to monitoring: A fix is in place'];
  assert.deepEqual(after.publicTimeline.map(e => e.text), shown);
  const onPage = page.getByRole('region', { name: 'On the status page' });
  await onPage.getByText('A fix is in place').waitFor();
  assert.deepEqual(await onPage.locator('.timeline li > div:last-child').allTextContents(), shown);
  // The status data is built at most once a second.
  await until('the status page to show the same', async () => {
    const pub = (await srv.api('GET', '/status.json')).incidents.find(i => i.title === 'API answers 500');
    return pub && JSON.stringify(pub.updates.map(u => u.text)) === JSON.stringify(shown);
  });

  await page.getByRole('button', { name: 'Fill from template' }).click();
  await until('the template', async () => (await page.getByRole('textbox', { name: 'Post-mortem' }).inputValue()).length > 0);
  await page.getByRole('textbox', { name: 'Post-mortem' }).fill('Our own words');
  await page.getByRole('button', { name: 'Fill from template' }).click();
  const ask = page.getByRole('dialog', { name: 'Replace the post-mortem?' });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByRole('textbox', { name: 'Post-mortem' }).inputValue(), 'Our own words');
  await page.getByRole('button', { name: 'Save post-mortem' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved: post-mortem' }).waitFor();
  assert.equal((await srv.api('GET', '/api/v1/incidents/' + id)).postmortem, 'Our own words');
  await page.shot('incident-light');

  await show(page, '#incidents');
  await page.getByRole('link', { name: 'API answers 500' }).waitFor();
  await page.shot('incidents-light');
  await page.goto(srv.url + '/#incidents/' + id);
  await page.getByRole('button', { name: 'Delete incident' }).click();
  await page.getByRole('dialog', { name: 'Delete incident?' }).getByRole('button', { name: 'Delete incident' }).click();
  await page.waitForURL(/#incidents$/);
  await page.getByText('No incidents').waitFor();
  page.clean(srv.url);
  await page.context().close();
});

test('screenshots of the monitoring views in dark and at 360 px', async () => {
  for (const [opts, tag] of [[{ colorScheme: 'dark' }, '-dark'], [{ width: 360, height: 740 }, '-360-light'], [{ width: 360, height: 740, colorScheme: 'dark' }, '-360-dark']]) {
    const page = await signedIn('#alerts', opts);
    for (const view of ['alerts', 'incidents', 'oncall', 'monitors', 'websites']) {
      await show(page, '#' + view);
      await page.shot(view + '-data' + tag);
    }
    page.clean(srv.url);
    await page.context().close();
  }
});

test('status page: the real status data of a public monitor and a public incident', async () => {
  await srv.api('POST', '/api/v1/monitors', { name: 'Public shop', kind: 'http', target: 'http://127.0.0.1:' + target.address().port + '/', intervalS: 10, timeoutS: 5, retries: 1, public: true, allowPrivate: true, enabled: true, group: 'Storefront' });
  const inc = await srv.api('POST', '/api/v1/incidents', { title: 'Checkout errors', severity: 'sev2', summary: '', lead: '', alertIds: [] });
  await srv.api('PATCH', '/api/v1/incidents/' + inc.id, { public: true, note: 'We are on it' });
  await until('the monitor to come up', async () => (await srv.api('GET', '/status.json')).monitors.some(m => m.name === 'Public shop' && m.status === 'up'), 15000);
  const page = await openPage(browser);
  await page.goto(srv.url + '/status');
  const group = page.locator('details.group', { hasText: 'Storefront' });
  const row = group.locator('.service', { hasText: 'Public shop' });
  await row.locator('.badge', { hasText: 'operational' }).waitFor();
  assert.equal(await row.locator('.bar').count(), 90);
  assert.equal(await row.locator('.bar').last().getAttribute('class'), 'bar good');
  assert.match(await row.locator('.resp').textContent(), /^\d+ ms average response$/, 'checks of an http monitor are timed');
  await page.locator('.incident', { hasText: 'Checkout errors' }).waitFor();
  await page.getByRole('link', { name: 'Incident history' }).click();
  await page.locator('#histlist .incident', { hasText: 'Checkout errors' }).waitFor();
  await page.shot('status-history-real-light');
  await page.getByRole('link', { name: '← Current status' }).click();
  await group.waitFor();
  page.clean(srv.url);
  await page.context().close();
});
