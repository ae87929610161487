// The console's views over monitoring, alerting, on-call, incidents and
// analytics, each with data made through the API or its own form, its empty
// state, and the actions of its rows, against the real server.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test, before, after, startServer, launch, openPage, signIn, settled, show as showView, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };
const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36';

let srv, browser, target, releases, latestTag = 'v9.0.0';
before(async () => {
  // A release server on loopback that names the latest release.
  releases = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ tag_name: latestTag, prerelease: false, draft: false, assets: [] }));
  });
  await new Promise(r => releases.listen(0, '127.0.0.1', r));
  srv = await startServer({ TOLVERN_UPDATE_SERVER: 'http://127.0.0.1:' + releases.address().port });
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
  // A loopback web server for the monitors to check.
  target = http.createServer((req, res) => { res.end('all good'); });
  await new Promise(r => target.listen(0, '127.0.0.1', r));
});
after(async () => { target?.close(); releases?.close(); await browser?.close(); await srv?.stop(); });

const signedIn = (hash, opts = {}) => signIn(browser, srv, ADMIN, hash, opts);
const show = (page, hash) => showView(page, srv, hash);

test('alerts: a raised alert is acknowledged from its row, snoozed and resolved from its details', async () => {
  const page = await signedIn('#alerts');
  await page.getByText('No open alerts').waitFor();
  // Raised by hand from the header.
  await page.locator('#headerAction button', { hasText: 'Raise alert' }).click();
  const dlg = page.getByRole('dialog', { name: 'Raise alert' });
  await dlg.getByLabel('Summary').fill('Queue backlog');
  await dlg.getByLabel('Detail').fill('12k jobs waiting');
  assert.equal(await dlg.getByLabel('Severity').inputValue(), 'warning');
  await dlg.getByRole('button', { name: 'Raise alert' }).click();
  await page.getByRole('cell', { name: /^Queue backlog/ }).waitFor();
  const [manual] = await srv.api('GET', '/api/v1/alerts?status=open');
  assert.match(manual.key, /^ext:manual-\d{13}$/);
  assert.deepEqual([manual.source, manual.severity, manual.detail], ['manual', 'warning', '12k jobs waiting']);

  // Raised twice by another system: one row, seen twice, with its tags.
  for (let i = 0; i < 2; i++) await srv.api('POST', '/api/v1/alerts', { key: 'disk', summary: 'Disk full on db-1', severity: 'critical', tags: ['db', 'storage'] });
  await show(page, '#alerts');
  await page.getByText('seen 2 times').waitFor();
  assert.deepEqual(await page.getByRole('cell', { name: /^Disk full on db-1/ }).locator('.tag').allTextContents(), ['db', 'storage']);
  await page.shot('alerts-data-light');
  await page.getByRole('button', { name: 'Acknowledge: Disk full on db-1' }).click();
  await page.getByText('acknowledged by ' + ADMIN.name).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Acknowledge: Disk full on db-1' }).count(), 0, 'only firing alerts can be acknowledged');

  await page.getByRole('button', { name: 'Details: Queue backlog' }).click();
  let details = page.getByRole('dialog', { name: 'Queue backlog' });
  await details.getByText('None (broadcast only)').waitFor();
  await page.shot('alert-details-light');
  await details.getByRole('button', { name: 'Snooze 30 minutes' }).click();
  await page.getByRole('status').filter({ hasText: 'Snoozed for 30 minutes' }).waitFor();
  const snoozed = await srv.api('GET', '/api/v1/alerts/' + manual.id);
  assert.ok(snoozed.snoozeUntil - Math.floor(Date.now() / 1000) > 29 * 60);
  assert.ok(snoozed.timeline.some(e => e.kind === 'snoozed'));
  await page.getByRole('button', { name: 'Details: Queue backlog' }).click();
  details = page.getByRole('dialog', { name: 'Queue backlog' });
  await details.getByText('snoozed').first().waitFor();
  await details.getByRole('button', { name: 'Resolve' }).click();
  await page.getByRole('cell', { name: /^Queue backlog/ }).waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Resolved' }).click();
  await page.getByRole('cell', { name: /^Queue backlog/ }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Resolve: Queue backlog' }).count(), 0);
  page.clean(srv.url);
  await page.context().close();
});

test('the alerts list refreshes every 10 seconds, but not under an open dialog', async () => {
  const page = await signedIn('#alerts', { clock: true });
  const raise = summary => srv.api('POST', '/api/v1/alerts', { key: summary, summary });
  const row = summary => page.getByRole('cell', { name: new RegExp('^' + summary) });
  await raise('Refresh one');
  await page.clock.runFor(10000);
  await row('Refresh one').waitFor();
  await page.locator('#headerAction button').click();
  await page.getByRole('dialog', { name: 'Raise alert' }).waitFor();
  await raise('Refresh two');
  await page.clock.runFor(10000);
  await new Promise(r => setTimeout(r, 300));
  assert.equal(await row('Refresh two').count(), 0, 'no refresh while a dialog is open');
  await page.keyboard.press('Escape');
  await page.clock.runFor(10000);
  await row('Refresh two').waitFor();
  for (const s of ['Refresh one', 'Refresh two']) await page.getByRole('button', { name: 'Resolve: ' + s }).click();
  await row('Refresh two').waitFor({ state: 'detached' });
  page.clean(srv.url);
  await page.context().close();
});

test('on-call: schedules and policies, their empty states, forms and who is on call', async () => {
  // A browser in New York's time sets up a schedule in Berlin's.
  const page = await signedIn('#oncall', { timezoneId: 'America/New_York' });
  await page.getByText('No on-call schedules yet.').waitFor();
  await page.locator('.empty').getByRole('button', { name: 'Add schedule' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add schedule' });
  assert.equal(await dlg.getByLabel('Rotation', { exact: true }).inputValue(), '168');
  assert.equal(await dlg.getByLabel('Time zone').inputValue(), 'UTC');
  await dlg.getByLabel('Name', { exact: true }).fill('Primary');
  await dlg.getByLabel('Rotation', { exact: true }).selectOption('custom');
  await dlg.getByLabel('Hours per shift').fill('36');
  await dlg.getByLabel('Add a person').selectOption({ label: ADMIN.name });
  await dlg.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('row', { name: /Primary/ }).waitFor();
  const row = page.getByRole('row', { name: /Primary/ });
  assert.match(await row.textContent(), new RegExp(ADMIN.name + '.*1 person, every 36 hours \\(UTC\\)'));
  const [sched] = await srv.api('GET', '/api/v1/schedules');
  assert.equal(sched.rotationHours, 36);
  assert.equal(sched.members.length, 1);
  assert.equal(sched.timezone, 'UTC');
  assert.equal(sched.notifyBeforeMin, 0);
  assert.ok(Math.abs(sched.start - Date.now() / 1000) < 120, 'the start is now, to the minute');

  // Daily at 09:00 in Berlin from 5 January 2026, with a notice an hour ahead.
  await srv.api('POST', '/api/v1/users', { name: 'Ben Berlin', email: 'ben@example.com', password: 'a-long-password', role: 'member', phone: '' });
  await show(page, '#oncall');
  await page.locator('#headerAction button', { hasText: 'Add schedule' }).click();
  const zoned = page.getByRole('dialog', { name: 'Add schedule' });
  await zoned.getByLabel('Name', { exact: true }).fill('Berlin');
  await zoned.getByLabel('Rotation', { exact: true }).selectOption('24');
  await zoned.getByLabel('Time zone').fill('Europe/Berlin');
  await zoned.getByLabel('First shift starts').fill('2026-01-05T09:00');
  await zoned.getByLabel(/Tell the incoming person/).fill('60');
  await zoned.getByLabel('Add a person').selectOption({ label: ADMIN.name });
  await zoned.getByLabel('Add a person').selectOption({ label: 'Ben Berlin' });
  await zoned.getByRole('button', { name: 'Add override' }).click();
  await zoned.getByLabel('Person', { exact: true }).selectOption({ label: 'Ben Berlin' });
  await zoned.getByLabel('From', { exact: true }).fill('2026-01-05T09:00');
  await zoned.getByLabel('Until').fill('2026-01-06T09:00');
  await page.shot('schedule-form-light');
  await zoned.getByRole('button', { name: 'Save' }).click();
  const brow = page.getByRole('row', { name: /^Berlin/ });
  await brow.waitFor();
  const berlin = (await srv.api('GET', '/api/v1/schedules')).find(s => s.name === 'Berlin');
  assert.deepEqual([berlin.timezone, berlin.start, berlin.notifyBeforeMin, berlin.rotationHours], ['Europe/Berlin', 1767600000, 60, 24],
    '09:00 in Berlin, whatever the browser\'s own zone');
  const ben = (await srv.api('GET', '/api/v1/users')).find(u => u.name === 'Ben Berlin');
  assert.deepEqual(berlin.overrides, [{ userId: ben.id, from: 1767600000, to: 1767686400 }]);
  assert.match(await brow.textContent(), /2 people, every 1 day \(Europe\/Berlin\), told 60 min ahead/);
  const handoffs = await brow.locator('.handoffs time').allTextContents();
  assert.equal(handoffs.length, 3);
  for (const t of handoffs) assert.match(t, /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \d{4}-\d\d-\d\d 09:00 Europe\/Berlin$/);
  await page.shot('oncall-light');
  // The form shows the start again in the schedule's zone.
  await page.getByRole('button', { name: 'Edit: Berlin' }).click();
  const again = page.getByRole('dialog', { name: 'Edit schedule' });
  assert.equal(await again.getByLabel('First shift starts').inputValue(), '2026-01-05T09:00');
  assert.equal(await again.getByLabel('Time zone').inputValue(), 'Europe/Berlin');
  await again.getByRole('button', { name: 'Cancel' }).click();

  const hook = await srv.api('POST', '/api/v1/channels', { name: 'ops-hook', kind: 'webhook', target: 'https://hooks.example.com/x', enabled: true });
  await page.getByRole('button', { name: 'Escalation policies' }).click();
  await page.getByText('No escalation policies yet.').waitFor();
  await page.locator('#headerAction button', { hasText: 'Add policy' }).click();
  const pol = page.getByRole('dialog', { name: 'Add policy' });
  await pol.getByLabel('Name', { exact: true }).fill('Critical');
  await pol.getByLabel('Primary', { exact: true }).check();
  await pol.getByRole('button', { name: 'Add step' }).click();
  const second = pol.locator('.step').nth(1);
  await second.getByLabel(ADMIN.name).check();
  await second.getByLabel(/Delay/).fill('20');
  await second.getByLabel('Everyone in Berlin').check();
  await second.getByLabel('Channel ops-hook').check();
  await pol.getByLabel('Acknowledgement timeout (minutes)').fill('30');
  await page.shot('policy-form-light');
  await pol.getByRole('button', { name: 'Save' }).click();
  const prow = page.getByRole('row', { name: /Critical/ });
  await prow.waitFor();
  assert.match(await prow.textContent(),
    /At once: on call in Primary.*After 20 min: Ada Admin, everyone in Berlin, channel ops-hook.*stops after the last step.*fires again after 30 min unresolved/);
  const [policy] = await srv.api('GET', '/api/v1/policies');
  assert.equal(policy.ackTimeoutMin, 30);
  assert.deepEqual([policy.steps[1].allMembersOf, policy.steps[1].channels], [[berlin.id], [hook.id]]);
  await page.shot('policies-light');
  page.clean(srv.url);
  await page.context().close();
});

test('account: the software-update card shows what runs and what is available, and follows an installation', async () => {
  const page = await signedIn('#account');
  const card = page.getByRole('region', { name: 'Software update' });
  const st = await srv.api('GET', '/api/v1/system/update');
  await card.getByText(st.current, { exact: true }).waitFor();
  await card.getByText('v9.0.0 is available.').waitFor();
  await card.getByRole('button', { name: 'Update to v9.0.0' }).waitFor();
  latestTag = st.current;
  await card.getByRole('button', { name: 'Check again' }).click();
  await card.getByText('up to date').waitFor();
  assert.equal(await card.getByRole('button', { name: /^Update to/ }).count(), 0);
  latestTag = 'v9.0.0';
  await card.getByRole('button', { name: 'Check again' }).click();
  await card.getByRole('button', { name: 'Update to v9.0.0' }).waitFor();

  // The installation itself is played by the page's own replies: progress
  // lines, then a failure, which ends the polling as an error.
  const steps = [{ stage: 'downloading' }, { stage: 'verifying', line: 'checking the signature' }, { failed: 'signature does not match' }];
  let polls = 0;
  await page.route('**/api/v1/system/update', route => {
    if (route.request().method() === 'POST') return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    const step = steps[Math.min(polls++, steps.length - 1)];
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...st, running: true, stage: '', line: '', failed: '', ...step }) });
  });
  await card.getByRole('button', { name: 'Update to v9.0.0' }).click();
  await card.getByRole('status').filter({ hasText: 'downloading' }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Update to v9.0.0' }).isDisabled(), true, 'one installation at a time');
  await card.getByRole('status').filter({ hasText: 'checking the signature' }).waitFor();
  await page.getByRole('alert').filter({ hasText: 'signature does not match' }).waitFor();
  await new Promise(r => setTimeout(r, 1800));
  assert.equal(polls, 3, 'the polling ends with the failure');
  assert.equal(await card.getByRole('button', { name: 'Update to v9.0.0' }).isDisabled(), false);
  await page.shot('update-light');
  page.clean(srv.url);
  await page.context().close();
});

test('account: the update card shows a rollback, the release it skips and the history; an installation that comes back rolled back says why', async () => {
  const st = await srv.api('GET', '/api/v1/system/update');
  const rolled = { time: 1767225600, kind: 'rolled back', from: 'v9.0.0', to: st.current, reason: 'v9.0.0 exited before it started' };
  const history = [rolled, { time: 1767225500, kind: 'failed', from: st.current, to: 'v9.0.0', reason: 'checksum mismatch for x: not installing' },
    { time: 1767225400, kind: 'installed', from: 'v0.0.9', to: st.current, reason: 'installed on request' }];
  const page = await signedIn('#alerts');
  let reply = { ...st, latest: 'v9.0.0', newer: true, canInstall: true, rolledBack: rolled, skipped: 'v9.0.0', history };
  await page.route('**/api/v1/system/update*', route => {
    if (route.request().method() === 'POST') return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  await show(page, '#account');
  const card = page.getByRole('region', { name: 'Software update' });
  await card.getByText('Rolled back from v9.0.0 to ' + st.current + ': v9.0.0 exited before it started.').waitFor();
  await card.getByText('Automatic updates skip v9.0.0 because it was rolled back; the button installs it anyway.').waitFor();
  const rows = card.getByRole('list', { name: 'Recent installations' }).getByRole('listitem');
  assert.equal(await rows.count(), 3);
  assert.match(await rows.nth(0).innerText(), new RegExp('rolled back\\s*' + st.current + ' back in place of v9\\.0\\.0\\s+.* · v9\\.0\\.0 exited before it started'));
  assert.match(await rows.nth(1).innerText(), /failed\s*Installing v9\.0\.0 on .* failed\s+.* · checksum mismatch for x: not installing/);
  assert.match(await rows.nth(2).innerText(), new RegExp('installed\\s*' + st.current + ' replaced v0\\.0\\.9\\s+.* · installed on request'));
  await page.shot('update-rolled-back-light');

  // The manual installation of the skipped release comes back rolled back
  // once more: the polling ends with the reason.
  const again = { ...rolled, time: rolled.time + 60, reason: 'v9.0.0 did not serve within 120 seconds' };
  await card.getByRole('button', { name: 'Update to v9.0.0' }).click();
  reply = { ...reply, rolledBack: again, history: [again, ...history] };
  await page.getByRole('alert').filter({ hasText: 'Rolled back from v9.0.0 to ' + st.current + ': v9.0.0 did not serve within 120 seconds.' }).waitFor();
  await card.getByText('Rolled back from v9.0.0 to ' + st.current + ': v9.0.0 did not serve within 120 seconds.').waitFor();
  page.clean(srv.url);
  await page.context().close();
});

test('monitors: the form shows the fields of its kind; a new monitor comes up with its flap control in its details; a heartbeat shows its ping address', async () => {
  const page = await signedIn('#monitors');
  await page.getByText('No monitors yet').waitFor();
  await page.locator('.empty').getByRole('button', { name: 'Add monitor' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add monitor' });
  const visible = async label => dlg.getByLabel(label, { exact: true }).isVisible();
  assert.deepEqual([await dlg.getByLabel('Interval (seconds)').inputValue(), await dlg.getByLabel('Timeout (seconds)').inputValue(),
    await dlg.getByLabel('Failures before down').inputValue(), await dlg.getByLabel('Severity').inputValue()], ['60', '10', '2', 'critical']);
  assert.deepEqual([await dlg.getByLabel('Retry every (seconds)').inputValue(), await dlg.getByLabel('Successes before up').inputValue()], ['', '1']);
  const shown = {
    http: ['Target', 'Retry every (seconds)', 'Expected status', 'Keyword', 'Allow private network addresses'],
    tcp: ['Target', 'Retry every (seconds)', 'Allow private network addresses'],
    tls: ['Target', 'Retry every (seconds)', 'Warn days before expiry', 'Allow private network addresses'],
    heartbeat: ['Grace (seconds)'],
  };
  const all = ['Target', 'Retry every (seconds)', 'Expected status', 'Keyword', 'Warn days before expiry', 'Grace (seconds)', 'Allow private network addresses'];
  for (const [kind, want] of Object.entries(shown)) {
    await dlg.getByLabel('Kind').selectOption(kind);
    const got = [];
    for (const l of all) if (await visible(l)) got.push(l);
    assert.deepEqual(got, want, kind);
  }
  await dlg.getByLabel('Kind').selectOption('http');
  await dlg.getByLabel('Name', { exact: true }).fill('Shop front');
  await dlg.getByLabel('Target').fill('http://127.0.0.1:' + target.address().port + '/');
  await dlg.getByLabel('Interval (seconds)').fill('20');
  await dlg.getByLabel('Keyword').fill('good');
  await dlg.getByLabel('Allow private network addresses').check();
  await dlg.getByLabel('Tags').fill('Web, shop , web');
  // A retry interval longer than the interval is refused, naming the field.
  page.allow(/^\/api\/v1\/monitors$/, 400);
  await dlg.getByLabel('Retry every (seconds)').fill('30');
  await dlg.getByLabel('Successes before up').fill('2');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.getByRole('alert').getByText('The retry interval (retryIntervalS) must be 0 for the interval, or from 10 to 20 seconds').waitFor();
  await dlg.getByLabel('Retry every (seconds)').fill('10');
  await page.shot('monitor-flap-form-light');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.waitFor({ state: 'detached' });
  await page.getByRole('cell', { name: /^Shop front/ }).waitFor();
  assert.deepEqual((await srv.api('GET', '/api/v1/monitors')).find(m => m.name === 'Shop front').tags, ['web', 'shop']);
  assert.deepEqual(await page.getByRole('cell', { name: /^Shop front/ }).locator('.tag').allTextContents(), ['web', 'shop']);
  await until('the monitor to come up', async () => {
    await show(page, '#monitors');
    return (await page.locator('.badge', { hasText: /^up$/ }).count()) === 1;
  }, 15000);
  assert.match(await page.getByRole('row', { name: /Shop front/ }).textContent(), /just now · \d+ ms/);
  const [shop] = (await srv.api('GET', '/api/v1/monitors')).filter(m => m.name === 'Shop front');
  assert.deepEqual([shop.intervalS, shop.retryIntervalS, shop.successThreshold], [20, 10, 2]);
  await page.getByRole('button', { name: 'Details: Shop front' }).click();
  const details = page.getByRole('dialog', { name: 'Shop front' });
  const prop = async name => (await details.locator('dt', { hasText: new RegExp('^' + name + '$') }).locator('xpath=following-sibling::dd[1]').textContent()).trim();
  await details.locator('tbody tr').first().waitFor();
  assert.deepEqual([await prop('Check every'), await prop('Retry every'), await prop('Failures before down'), await prop('Successes before up')],
    ['20 s', '10 s', '2', '2']);
  assert.match(await prop('Successes in a row'), /^[1-9]\d*$/);
  await page.shot('monitor-flap-details-light');
  await details.getByRole('button', { name: 'Done' }).click();

  await page.locator('#headerAction button').click();
  const hb = page.getByRole('dialog', { name: 'Add monitor' });
  await hb.getByLabel('Kind').selectOption('heartbeat');
  await hb.getByText('The ping address is shown once the monitor is saved.').waitFor();
  await hb.getByLabel('Name', { exact: true }).fill('Nightly backup');
  await hb.getByRole('button', { name: 'Save' }).click();
  const ping = page.getByRole('dialog', { name: 'Ping address' });
  const address = (await ping.locator('pre').first().textContent()).trim();
  assert.match(address, new RegExp('^' + srv.url + '/api/v1/hb/[A-Za-z0-9_-]+$'));
  assert.equal((await fetch(address)).status, 200);
  await ping.getByRole('button', { name: 'Done' }).click();
  await page.shot('monitors-light');

  // Editing keeps the kind and the token.
  await page.getByRole('button', { name: 'Edit: Nightly backup' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit monitor' });
  assert.equal(await edit.getByLabel('Kind').isDisabled(), true);
  assert.equal(await edit.getByLabel('Ping address').inputValue(), address);
  await edit.getByLabel('Enabled').uncheck();
  await edit.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('row', { name: /Nightly backup/ }).getByText('Paused').waitFor();
  assert.equal((await fetch(address)).status, 404, 'a paused monitor takes no pings');
  const mons = await srv.api('GET', '/api/v1/monitors');
  assert.equal(mons.find(m => m.name === 'Nightly backup').token, address.split('/').pop());

  await page.getByRole('button', { name: 'Delete: Shop front' }).click();
  await page.getByRole('dialog', { name: 'Delete Shop front?' }).getByText('Its check history and uptime are lost').waitFor();
  await page.getByRole('dialog', { name: 'Delete Shop front?' }).getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('cell', { name: /^Shop front/ }).waitFor({ state: 'detached' });
  page.clean(srv.url);
  await page.context().close();
});

test('monitors: a heartbeat on a cron schedule; its details show the last run and the body of its last ping, as text', async () => {
  const page = await signedIn('#monitors');
  await page.locator('#headerAction button').click();
  const dlg = page.getByRole('dialog', { name: 'Add monitor' });
  await dlg.getByLabel('Kind').selectOption('heartbeat');
  assert.equal(await dlg.getByLabel('Cron schedule').isVisible(), true);
  await dlg.getByLabel('Kind').selectOption('http');
  assert.equal(await dlg.getByLabel('Cron schedule').isVisible(), false, 'a schedule is for heartbeats only');
  await dlg.getByLabel('Kind').selectOption('heartbeat');
  await dlg.getByLabel('Name', { exact: true }).fill('Nightly ETL');
  await dlg.getByLabel('Grace (seconds)').fill('600');
  await dlg.getByLabel('Time zone').fill('Europe/Berlin');
  // A bad schedule is refused in the form, naming the field.
  page.allow(/^\/api\/v1\/monitors$/, 400);
  await dlg.getByLabel('Cron schedule').fill('*/15 25 * * 1-5');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.getByRole('alert').filter({ hasText: 'Cron: in the hour field, 25 is out of range 0-23' }).waitFor();
  await dlg.getByLabel('Cron schedule').fill('*/15 9-17 * * 1-5');
  await dlg.getByRole('button', { name: 'Save' }).click();
  const ping = page.getByRole('dialog', { name: 'Ping address' });
  await ping.getByText('Add /start when the job begins').waitFor();
  await ping.getByRole('button', { name: 'Done' }).click();
  const saved = (await srv.api('GET', '/api/v1/monitors')).find(m => m.name === 'Nightly ETL');
  assert.deepEqual([saved.cron, saved.timezone, saved.graceS], ['*/15 9-17 * * 1-5', 'Europe/Berlin', 600]);

  // The job starts, then exits with status 2 and its output, which holds
  // markup that must stay text.
  const address = srv.url + '/api/v1/hb/' + saved.token;
  const output = 'loading <b>rows</b>\n<img src=x onerror="window.pwned=1">\nexit 2';
  assert.equal((await fetch(address + '/start')).status, 200);
  assert.equal((await fetch(address + '/2', { method: 'POST', body: output })).status, 200);
  await show(page, '#monitors');
  await page.getByRole('button', { name: 'Details: Nightly ETL' }).click();
  const details = page.getByRole('dialog', { name: 'Nightly ETL' });
  await details.getByText('the job exited with status 2').first().waitFor();
  assert.match(await details.getByText(/^started .*, finished .* \(took \d+ s\)$/).textContent(), /took/);
  assert.equal(await details.getByText('*/15 9-17 * * 1-5 (Europe/Berlin)').count(), 1);
  const body = details.locator('pre.ping-body');
  assert.equal(await body.textContent(), output);
  assert.equal(await body.locator('b, img').count(), 0, 'the body is shown as text, not markup');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // The failing check that recorded the ping keeps the output too.
  const row = details.getByRole('row', { name: /the job exited with status 2/ });
  await row.getByText('Body').click();
  assert.equal(await row.locator('pre').textContent(), output);
  await page.shot('monitor-details-light');
  page.clean(srv.url);
  await page.context().close();
});

test('monitors: the status page group offers the groups in use; a public monitor shows its badges', async () => {
  await srv.api('POST', '/api/v1/monitors', { name: 'Mail relay', kind: 'tcp', target: '127.0.0.1:9', intervalS: 100000000, public: true, enabled: true, group: 'Mail' });
  const page = await signedIn('#monitors');
  await page.getByRole('cell', { name: /^Mail relay/ }).getByText('Group: Mail').waitFor();
  await page.locator('#headerAction button').click();
  const dlg = page.getByRole('dialog', { name: 'Add monitor' });
  await dlg.getByLabel('Kind').selectOption('tcp');
  await dlg.getByLabel('Name', { exact: true }).fill('IMAP');
  await dlg.getByLabel('Target').fill('127.0.0.1:9');
  await dlg.getByLabel('Interval (seconds)').fill('100000000');
  assert.deepEqual(await dlg.locator('datalist:has(option[value="Mail"]) option').evaluateAll(o => o.map(x => x.value)), ['Mail']);
  await dlg.getByLabel('Group on the status page').fill('  Mail  ');
  await dlg.getByLabel('Show on the public status page').check();
  await page.shot('monitor-group-light');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.waitFor({ state: 'detached' });
  const imap = (await srv.api('GET', '/api/v1/monitors')).find(m => m.name === 'IMAP');
  assert.equal(imap.group, 'Mail', 'stored trimmed');

  // A group with a line break is refused in the form.
  await page.getByRole('button', { name: 'Edit: IMAP' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit monitor' });
  await edit.getByLabel('Group on the status page').evaluate(i => { i.value = 'Mail\u0007'; });
  page.allow(/^\/api\/v1\/monitors\//, 400);
  await edit.getByRole('button', { name: 'Save' }).click();
  await edit.getByText('Group must be one line of text without control characters').waitFor();
  await edit.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('button', { name: 'Badges: IMAP' }).click();
  const badges = page.getByRole('dialog', { name: 'Badges: IMAP' });
  for (const kind of ['status', 'uptime', 'response']) {
    const url = srv.url + '/badge/' + imap.id + '/' + kind + '.svg';
    assert.equal(await badges.locator('input').nth(['status', 'uptime', 'response'].indexOf(kind)).inputValue(), '![IMAP ' + kind + '](' + url + ')');
    const img = badges.locator('img[src="' + url + '"]');
    await until(kind + ' badge to load', async () => img.evaluate(i => i.complete && i.naturalWidth > 0));
  }
  await page.shot('monitor-badges-light');
  await badges.getByRole('button', { name: 'Done' }).click();
  assert.equal(await page.getByRole('button', { name: 'Badges: Shop front' }).count(), 0);
  await srv.api('DELETE', '/api/v1/monitors/' + imap.id);
  const relay = (await srv.api('GET', '/api/v1/monitors')).find(m => m.name === 'Mail relay');
  await srv.api('DELETE', '/api/v1/monitors/' + relay.id);
  page.clean(srv.url);
  await page.context().close();
});

test('monitors: an http check\'s request, authentication and answer from the form; secrets stay masked', async () => {
  // A loopback API that answers only its bearer token, and records what came.
  const seen = [];
  const api = http.createServer((req, res) => {
    let body = '';
    req.on('data', d => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.headers.authorization !== 'Bearer s3cret-token' && req.headers.authorization !== 'Basic ' + Buffer.from('ops:pw').toString('base64')) {
        res.statusCode = 401;
        return res.end('no');
      }
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ status: 'ok' }));
    });
  });
  await new Promise(r => api.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + api.address().port;
  try {
    const page = await signedIn('#monitors');
    await page.locator('#headerAction button').click();
    const dlg = page.getByRole('dialog', { name: 'Add monitor' });
    const visible = async label => dlg.getByLabel(label, { exact: true }).isVisible();
    // The request settings belong to http checks, the user and secret to the
    // authentication that needs them.
    await dlg.getByLabel('Kind').selectOption('tcp');
    assert.deepEqual([await visible('Method'), await visible('Headers'), await visible('JSON pointer')], [false, false, false]);
    await dlg.getByLabel('Kind').selectOption('http');
    assert.deepEqual([await visible('Method'), await visible('User name'), await visible('Password or token')], [true, false, false]);
    await dlg.getByLabel('Authentication').selectOption('basic');
    assert.deepEqual([await visible('User name'), await visible('Password or token')], [true, true]);
    await dlg.getByLabel('Authentication').selectOption('bearer');
    assert.deepEqual([await visible('User name'), await visible('Password or token')], [false, true]);

    await dlg.getByLabel('Name', { exact: true }).fill('Orders API');
    await dlg.getByLabel('Target').fill(base + '/orders');
    await dlg.getByLabel('Method').selectOption('POST');
    await dlg.getByLabel('Headers').fill('Content-Type: application/json\nX-Probe: console');
    await dlg.getByLabel('Body').fill('{"dry":true}');
    await dlg.getByLabel('Password or token').fill('s3cret-token');
    await dlg.getByLabel('Keyword', { exact: true }).fill('OK');
    await dlg.getByLabel('Ignore letter case').check();
    await dlg.getByLabel('JSON pointer').fill('/status');
    await dlg.getByLabel('Expected value', { exact: true }).fill('ok');
    await dlg.getByLabel('Response time limit (ms)').fill('5000');
    await dlg.getByLabel('Allow private network addresses').check();
    await page.shot('monitor-http-form-light');
    await dlg.getByRole('button', { name: 'Save' }).click();
    await dlg.waitFor({ state: 'detached' });
    await until('the monitor to come up', async () => {
      await show(page, '#monitors');
      return (await page.getByRole('row', { name: /Orders API/ }).locator('.badge', { hasText: /^up$/ }).count()) === 1;
    }, 15000);
    const got = seen.find(r => r.url === '/orders');
    assert.deepEqual([got.method, got.body, got.headers['content-type'], got.headers['x-probe'], got.headers.authorization],
      ['POST', '{"dry":true}', 'application/json', 'console', 'Bearer s3cret-token']);
    let stored = (await srv.api('GET', '/api/v1/monitors')).find(x => x.name === 'Orders API');
    assert.deepEqual([stored.method, stored.auth, stored.authSecret, stored.keywordIgnoreCase, stored.jsonPointer, stored.jsonMatch, stored.jsonValue, stored.maxResponseMs],
      ['POST', 'bearer', '\u2022'.repeat(8), true, '/status', 'equals', 'ok', 5000]);
    assert.deepEqual(stored.headers, [{ name: 'Content-Type', value: 'application/json' }, { name: 'X-Probe', value: 'console' }]);

    // Editing shows no secret and keeps it when left empty.
    await page.getByRole('button', { name: 'Edit: Orders API' }).click();
    let edit = page.getByRole('dialog', { name: 'Edit monitor' });
    assert.equal(await edit.getByLabel('Password or token').inputValue(), '');
    assert.equal(await edit.getByLabel('Password or token').getAttribute('placeholder'), 'Leave empty to keep the stored secret');
    assert.equal(await edit.getByLabel('Headers').inputValue(), 'Content-Type: application/json\nX-Probe: console');
    await edit.getByLabel('Name', { exact: true }).fill('Orders API v2');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    stored = (await srv.api('GET', '/api/v1/monitors')).find(x => x.name === 'Orders API v2');
    assert.equal(stored.authSecret, '\u2022'.repeat(8), 'the stored secret was kept');

    // A password in the target shows as *** in the list and the form, and is
    // kept when the form is saved so.
    await srv.api('POST', '/api/v1/monitors', { name: 'Admin panel', kind: 'http', target: 'http://ops:pw@127.0.0.1:' + api.address().port + '/admin', allowPrivate: true, enabled: true });
    await until('the admin panel to come up with the password of its target', async () => {
      await show(page, '#monitors');
      return (await page.getByRole('row', { name: /Admin panel/ }).locator('.badge', { hasText: /^up$/ }).count()) === 1;
    }, 15000);
    const shownTarget = 'http://ops:***@127.0.0.1:' + api.address().port + '/admin';
    assert.match(await page.getByRole('row', { name: /Admin panel/ }).textContent(), new RegExp(shownTarget.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal((await page.content()).includes('ops:pw'), false);
    await page.getByRole('button', { name: 'Edit: Admin panel' }).click();
    edit = page.getByRole('dialog', { name: 'Edit monitor' });
    assert.equal(await edit.getByLabel('Target').inputValue(), shownTarget);
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    stored = (await srv.api('GET', '/api/v1/monitors')).find(x => x.name === 'Admin panel');
    assert.equal(stored.target, shownTarget);
    for (const name of ['Orders API v2', 'Admin panel']) await srv.api('DELETE', '/api/v1/monitors/' + (await srv.api('GET', '/api/v1/monitors')).find(x => x.name === name).id);
    page.clean(srv.url);
    await page.context().close();
  } finally {
    api.close();
  }
});

test('websites: added through the form, the tracking code counts a view from another origin', async () => {
  const page = await signedIn('#websites');
  await page.getByText('No websites yet').waitFor();
  await page.locator('.empty').getByRole('button', { name: 'Add website' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add website' });
  await dlg.getByLabel('Name', { exact: true }).fill('Shop');
  await dlg.getByRole('button', { name: 'Save' }).click();
  const code = (await page.getByRole('dialog', { name: 'Tracking code' }).locator('pre').textContent()).trim();
  const [site] = await srv.api('GET', '/api/v1/websites');
  assert.equal(code, `<script defer src="${srv.url}/script.js" data-website="${site.id}"></script>`);
  await page.getByRole('dialog', { name: 'Tracking code' }).getByRole('button', { name: 'Done' }).click();

  // The operator's site, on another loopback origin, pastes the code.
  const shop = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>Shop</title><link rel="icon" href="data:,"><h1>Welcome</h1>' + code);
  });
  await new Promise(r => shop.listen(0, '127.0.0.1', r));
  try {
    const visitor = await openPage(browser, { userAgent: UA, locale: 'fr-FR' });
    await visitor.goto('http://127.0.0.1:' + shop.address().port + '/welcome');
    await visitor.waitForFunction(() => !!window.tolvern);
    await visitor.evaluate(() => tolvern.track('signup', { plan: 'pro' }));
    await until('the view to be counted', async () => {
      const st = await srv.api('GET', '/api/v1/websites/' + site.id + '/stats?range=24h');
      return st.views === 1 && st.events.length === 1;
    });
    visitor.clean('http://127.0.0.1:' + shop.address().port, srv.url);
    await visitor.context().close();
  } finally { shop.close(); }

  await show(page, '#websites');
  const row = page.getByRole('row', { name: /Shop/ });
  assert.deepEqual((await row.locator('td').allTextContents()).slice(1, 3), ['1', '1']);
  await row.getByRole('link', { name: 'Shop' }).click();
  await page.locator('h1#title', { hasText: 'Shop' }).waitFor();
  await settled(page);
  const stat = async k => page.locator('.stat', { hasText: k }).locator('.v').textContent();
  assert.equal(await stat('Page views'), '1');
  assert.equal(await stat('Visitors'), '1');
  await page.getByRole('cell', { name: '/welcome' }).waitFor();
  await page.getByRole('cell', { name: 'signup' }).waitFor();
  await page.getByRole('cell', { name: 'French' }).waitFor();
  for (const r of ['24h', '90d']) {
    await page.getByRole('button', { name: r }).click();
    await page.waitForFunction(r => [...document.querySelectorAll('.seg button')].some(b => b.textContent === r && b.getAttribute('aria-pressed') === 'true'), r);
  }
  const long = await srv.api('GET', '/api/v1/websites/' + site.id + '/stats?range=90d');
  assert.equal(await page.locator('.chart .bar').count(), long.series.length, 'one bar per point of the series');
  const heights = await page.locator('.chart .bar').evaluateAll(bars => bars.map(b => parseFloat(b.style.height)));
  assert.deepEqual(heights.filter(x => x > 0), [100], 'the one day with a view is the tallest');
  await page.shot('website-light');
  page.clean(srv.url);
  await page.context().close();
});
