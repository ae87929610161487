// Incidents a monitor opens itself, in the console against the real server:
// the monitor form's incident setting and resolve time, the incident the
// monitor's fall declares (marked automatic in the list, its card naming the
// monitor and when it resolves itself), and the mark of an incident taken
// over by a change by hand. The target is a loopback web server whose answer
// the test turns from 503 to 200.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test, before, after, startServer, launch, signIn, show as showView, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };

let srv, browser, target, down = true;
before(async () => {
  srv = await startServer();
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
  target = http.createServer((req, res) => { res.statusCode = down ? 503 : 200; res.end(down ? 'maintenance' : 'all good'); });
  await new Promise(r => target.listen(0, '127.0.0.1', r));
});
after(async () => { target?.close(); await browser?.close(); await srv?.stop(); });

const signedIn = (hash, opts = {}) => signIn(browser, srv, ADMIN, hash, opts);
const show = (page, hash) => showView(page, srv, hash);
const automatic = async () => (await srv.api('GET', '/api/v1/incidents')).filter(i => i.automatic);

test('a monitor set to open incidents declares one when it goes down; a change by hand takes it over', async () => {
  const page = await signedIn('#monitors');
  await page.locator('.empty').getByRole('button', { name: 'Add monitor' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add monitor' });
  const resolve = dlg.getByLabel('Resolve after up (seconds)');
  assert.equal(await dlg.getByLabel('Incident', { exact: true }).inputValue(), 'off');
  assert.equal(await resolve.isVisible(), false, 'no resolve time while off');
  await dlg.getByLabel('Incident', { exact: true }).selectOption('auto');
  assert.equal(await resolve.inputValue(), '600');
  await resolve.fill('120');
  await dlg.getByLabel('Name', { exact: true }).fill('Checkout');
  await dlg.getByLabel('Target').fill('http://127.0.0.1:' + target.address().port + '/');
  await dlg.getByLabel('Interval (seconds)').fill('10');
  await dlg.getByLabel('Failures before down').fill('1');
  await dlg.getByLabel('Allow private network addresses').check();
  await dlg.getByLabel('Show on the public status page').check();
  await resolve.scrollIntoViewIfNeeded();
  await page.shot('monitor-form-incident-light');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.waitFor({ state: 'detached' });
  const saved = (await srv.api('GET', '/api/v1/monitors')).find(m => m.name === 'Checkout');
  assert.deepEqual([saved.incident, saved.incidentResolveS], ['auto', 120]);

  // Its details say what going down does.
  await page.getByRole('button', { name: 'Details: Checkout' }).click();
  await page.getByRole('dialog', { name: 'Checkout' }).getByText('opened when it goes down, resolved after 2 min up').waitFor();
  await page.getByRole('dialog', { name: 'Checkout' }).getByRole('button', { name: 'Done' }).click();
  // Editing shows the setting as stored.
  await page.getByRole('button', { name: 'Edit: Checkout' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit monitor' });
  assert.equal(await edit.getByLabel('Incident', { exact: true }).inputValue(), 'auto');
  assert.equal(await edit.getByLabel('Resolve after up (seconds)').inputValue(), '120');
  await edit.getByRole('button', { name: 'Cancel' }).click();

  // Down at its first check: the incident opens by itself.
  await until('the incident', async () => (await automatic()).length === 1, 15000);
  const [inc] = await automatic();
  assert.deepEqual([inc.title, inc.severity, inc.public, inc.automatic.monitorId], ['Checkout is down', 'sev1', true, saved.id]);
  await show(page, '#incidents');
  const row = page.getByRole('row', { name: /Checkout is down/ });
  await row.locator('.badge', { hasText: 'automatic' }).waitFor();
  await page.shot('incidents-automatic-light');

  await page.goto(srv.url + '/#incidents/' + inc.id);
  const card = page.getByRole('region', { name: 'Opened automatically' });
  await card.getByText('Declared by the system when the monitor Checkout went down.').waitFor();
  await card.getByText(/Moves to monitoring when the monitor is up again/).waitFor();
  await page.locator('.timeline').getByText('status 503, expected 200-299').waitFor();

  // Up again: monitoring, to resolve itself at a time the card names.
  down = false;
  await until('monitoring', async () => (await automatic())[0].status === 'monitoring', 20000);
  await page.reload();
  await card.getByText(/^Resolves itself by .+ if the monitor stays up/).waitFor();
  await page.shot('incident-automatic-light');

  // A change by hand takes it over.
  await page.getByLabel('Severity', { exact: true }).selectOption('sev2');
  await page.getByRole('status').filter({ hasText: 'Saved: severity' }).waitFor();
  await page.locator('.badge', { hasText: 'taken over' }).waitFor();
  await card.getByText(/^Taken over: it was changed by hand/).waitFor();
  const after = (await automatic())[0];
  assert.deepEqual([after.automatic.takenOver, after.automatic.resolveAt], [true, 0]);
  await page.shot('incident-taken-over-light');
  page.clean(srv.url);
  await page.context().close();

  const dark = await signedIn('#incidents/' + inc.id, { colorScheme: 'dark' });
  await dark.getByRole('region', { name: 'Opened automatically' }).waitFor();
  await dark.shot('incident-taken-over-dark');
  dark.clean(srv.url);
  await dark.context().close();
});
