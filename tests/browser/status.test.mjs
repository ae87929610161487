// The public status page against a fixture of the status data: banner,
// service rows, the daily bars with their classes, hover texts and text
// alternative, the incidents, a failed reload, the groups as collapsible
// sections that stay as the visitor left them, the average responses, and
// the history a page at a time.
import assert from 'node:assert/strict';
import { test, before, after, startServer, launch, openPage } from './harness.mjs';

let srv, browser;
before(async () => { srv = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.stop(); });

const day = t => Math.floor(Date.parse(t) / 1000);
function fixture(overall) {
  // 90 days, oldest first; the last four show each class of day.
  const days = Array.from({ length: 90 }, () => [1440, 0]);
  days[86] = [0, 0];      // no checks: neutral
  days[87] = [200, 2];    // 99 % passing: a warning
  days[88] = [200, 3];    // below 99 %: bad
  days[89] = [100, 0];    // today, all passed
  return {
    overall, today: '2026-03-10',
    monitors: [
      { name: 'Website', status: 'up', uptime: 99.991, since: day('2026-03-01T00:00:00Z'), days },
      { name: 'Fresh API', status: 'pending', uptime: -1, since: 0, days: [] },
      { name: 'Mail relay', status: 'down', uptime: 0, since: day('2026-03-10T08:00:00Z'), days: days.map(() => [0, 0]) },
    ],
    incidents: [
      { title: 'Mail delays', status: 'monitoring', severity: 'sev2', created: day('2026-03-10T08:00:00Z'), resolved: 0,
        updates: [{ time: day('2026-03-10T08:00:00Z'), kind: 'declared', actor: 'Ada', text: 'declared sev2: Mail delays' },
          { time: day('2026-03-10T09:00:00Z'), kind: 'update', actor: 'Ada', text: 'A fix is rolling out' }] },
      { title: 'Login outage', status: 'resolved', severity: 'sev1', created: day('2026-03-02T10:00:00Z'), resolved: day('2026-03-03T10:00:00Z'), updates: [] },
    ],
  };
}

async function statusPage(opts, reply) {
  const page = await openPage(browser, opts);
  let current = reply;
  await page.route('**/status.json', route => {
    const r = current();
    return route.fulfill(r.status ? r : { status: 200, contentType: 'application/json', body: JSON.stringify(r) });
  });
  page.reply = fn => { current = fn; };
  await page.goto(srv.url + '/status');
  return page;
}

test('banner texts follow the overall state', async () => {
  const cases = [
    ['operational', 'All systems are operational'],
    ['degraded', 'Some systems are affected'],
    ['outage', 'There is a service outage'],
    ['maintenance', 'Scheduled maintenance is in progress'],
    ['under review', 'under review'],
  ];
  for (const [overall, text] of cases) {
    const page = await statusPage({}, () => fixture(overall));
    await page.locator('#banner', { hasText: text }).waitFor();
    page.clean(srv.url);
    await page.context().close();
  }
});

test('services, bars, hover texts, the axis and incidents', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await statusPage({ colorScheme }, () => fixture('degraded'));
    const rows = page.locator('.service');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    const web = rows.nth(0);
    assert.match(await web.locator('.top').textContent(), /Website\s*99\.99 % uptime\s*operational/);
    assert.equal(await rows.nth(1).locator('.badge').textContent(), 'waiting for the first check');
    assert.equal(await rows.nth(1).locator('.uptime').count(), 0, 'no uptime when there is none');
    assert.equal(await rows.nth(1).locator('.bars, .axis').count(), 0, 'no bars and no axis without days');
    assert.match(await rows.nth(2).locator('.top').textContent(), /Mail relay\s*0\.00 % uptime\s*down/);

    const classes = await web.locator('.bar').evaluateAll(bars => bars.map(b => b.className));
    assert.equal(classes.length, 90);
    assert.deepEqual(classes.slice(85), ['bar good', 'bar neutral', 'bar warning', 'bar bad', 'bar good']);
    const label = await web.locator('.bars').getAttribute('aria-label');
    assert.match(label, /^Last 90 days: \d+\.\d\d % uptime, 1 day with an outage, 1 day with short failures$/);
    assert.deepEqual(await web.locator('.axis span').allTextContents(), ['90 days ago', 'Today']);

    const hover = [[89, '2026-03-10: 100.00 %'], [88, '2026-03-09: 98.50 %, 3 of 200 checks failed'],
      [87, '2026-03-08: 99.00 %, 2 of 200 checks failed'], [86, '2026-03-07: No data'], [0, '2025-12-11: 100.00 %']];
    for (const [i, text] of hover) {
      await web.locator('.bar').nth(i).hover();
      assert.equal(await page.locator('#tip').textContent(), text);
      assert.ok(await page.locator('#tip').isVisible());
    }

    const incs = page.locator('.incident');
    assert.equal(await incs.count(), 2);
    assert.match(await incs.nth(0).textContent(), /Mail delays\s*monitoring/);
    assert.equal(await incs.nth(0).locator('.badge').getAttribute('class'), 'badge b-warn');
    assert.deepEqual(await incs.nth(0).locator('li').evaluateAll(l => l.map(x => x.lastChild.textContent)), ['declared sev2: Mail delays', 'A fix is rolling out']);
    assert.equal(await incs.nth(1).locator('.badge').getAttribute('class'), 'badge b-ok');
    assert.match(await incs.nth(1).locator('.when').textContent(), /^Started .*2026.* · Resolved .*2026/);
    await page.mouse.move(0, 0);
    await page.shot('status-' + colorScheme);
    page.clean(srv.url);
    await page.context().close();
  }
});

test('empty lists and a failed reload', async () => {
  const page = await statusPage({}, () => ({ overall: 'operational', today: '2026-03-10', monitors: [], incidents: [] }));
  await page.getByText('No services are published yet.').waitFor();
  await page.getByText('No incidents in the last 14 days.').waitFor();
  await page.shot('status-empty-light');
  page.allow(/^\/status\.json$/, 500);
  page.reply(() => ({ status: 500, body: 'boom' }));
  await page.evaluate(() => load());
  await page.locator('#banner', { hasText: 'The status could not be loaded. Try again in a moment.' }).waitFor();
  assert.ok(await page.getByText('No services are published yet.').isVisible(), 'the rest stays as it was');
  page.clean(srv.url);
  await page.context().close();
});

function grouped() {
  const days = Array.from({ length: 90 }, () => [1440, 0]);
  const ms = days.map(() => 120);
  ms[89] = 300;
  days[89] = [720, 0];  // today: half the checks, slower
  const mon = (name, group, status, responseMs) => ({ name, group, status, uptime: 100, since: 0, days, ...(responseMs ? { responseMs } : {}) });
  return {
    overall: 'outage', today: '2026-03-10',
    monitors: [
      mon('Checkout', 'Storefront', 'up', ms), mon('Search', 'Storefront', 'down', ms),
      mon('Nightly export', '', 'up', null),
      mon('SMTP relay', 'Mail', 'up', ms), mon('IMAP', 'Mail', 'up', ms),
    ],
    incidents: [],
  };
}

test('groups are collapsible sections that stay as the visitor left them; responses per day', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await statusPage({ colorScheme }, grouped);
    const groups = page.locator('details.group');
    await groups.first().waitFor();
    assert.deepEqual(await groups.locator('summary .name').allTextContents(), ['Mail', 'Storefront'], 'by name, after the services without a group');
    assert.equal(await page.locator('#services > .card:not(details) .service').count(), 1);
    assert.match(await groups.nth(0).locator('summary').textContent(), /Mail\s*2 services\s*operational/);
    assert.match(await groups.nth(1).locator('summary').textContent(), /Storefront\s*2 services\s*1 of 2 down/);
    assert.equal(await groups.nth(1).locator('summary .badge').getAttribute('class'), 'badge b-bad');
    const checkout = groups.nth(1).locator('.service', { hasText: 'Checkout' });
    // (89 × 1440 × 120 + 720 × 300) / (89 × 1440 + 720) = 121.0
    assert.equal(await checkout.locator('.resp').textContent(), '121 ms average response');
    assert.equal(await page.locator('.service', { hasText: 'Nightly export' }).locator('.resp').count(), 0, 'no responses, no average');
    await checkout.locator('.bar').nth(89).hover();
    assert.equal(await page.locator('#tip').textContent(), '2026-03-10: 100.00 %, 300 ms average response');
    await page.mouse.move(0, 0);
    await page.shot('status-groups-' + colorScheme);

    await groups.nth(0).locator('summary').click();
    assert.equal(await groups.nth(0).evaluate(d => d.open), false);
    assert.equal(await groups.nth(0).locator('.service').first().isVisible(), false);
    await page.evaluate(() => load());
    await page.locator('details.group').first().waitFor();
    assert.equal(await page.locator('details.group').nth(0).evaluate(d => d.open), false, 'a reload keeps it closed');
    assert.equal(await page.locator('details.group').nth(1).evaluate(d => d.open), true);
    await page.shot('status-groups-collapsed-' + colorScheme);
    page.clean(srv.url);
    await page.context().close();
  }
});

test('the history: every public incident a page at a time, newest first', async () => {
  const inc = (n) => ({ title: 'Outage ' + n, status: 'resolved', severity: 'sev2', created: day('2025-12-01T10:00:00Z') - n * 86400,
    resolved: day('2025-12-01T12:00:00Z') - n * 86400, updates: [{ time: day('2025-12-01T10:00:00Z') - n * 86400, kind: 'declared', actor: '', text: 'declared sev2: Outage ' + n }] });
  const asked = [];
  const page = await statusPage({}, () => fixture('operational'));
  await page.route('**/status/history.json*', route => {
    const n = Number(new URL(route.request().url()).searchParams.get('page'));
    asked.push(n);
    const all = Array.from({ length: 12 }, (_, i) => inc(i));
    const body = { incidents: all.slice((n - 1) * 10, n * 10), page: n, pages: 2, total: 12 };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  await page.getByRole('link', { name: 'Incident history' }).click();
  const items = page.locator('#histlist .incident');
  await items.first().waitFor();
  assert.equal(await items.count(), 10);
  assert.match(await items.first().textContent(), /^Outage 0\s*resolved/);
  assert.ok(await page.locator('#services').isHidden(), 'the current status makes way');
  assert.deepEqual(await page.locator('#pager').locator('a, span').allTextContents(), ['', 'Page 1 of 2', 'Older →']);
  await page.shot('status-history-light');
  await page.getByRole('link', { name: 'Older →' }).click();
  await page.locator('#histlist .incident', { hasText: 'Outage 11' }).waitFor();
  assert.equal(await items.count(), 2);
  assert.equal(page.url().split('#')[1], 'history/2');
  await page.getByRole('link', { name: '← Newer' }).click();
  await page.locator('#histlist .incident', { hasText: 'Outage 0' }).waitFor();
  assert.deepEqual(asked, [1, 2, 1]);
  await page.getByRole('link', { name: '← Current status' }).click();
  await page.locator('.service').first().waitFor();
  assert.ok(await page.locator('#history').isHidden());
  page.clean(srv.url);
  await page.context().close();
});
