// The public status page against a fixture of the status data: banner,
// service rows, the daily bars with their classes, hover texts and text
// alternative, the incidents, and a failed reload.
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
