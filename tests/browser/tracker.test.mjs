// The tracking script on a page of another loopback origin: what it sends,
// when, how (beacon, or a keep-alive fetch as text/plain), and nothing at all
// under Do Not Track. Its size stays small enough to paste anywhere.
import assert from 'node:assert/strict';
import http from 'node:http';
import { gzipSync } from 'node:zlib';
import { test, before, after, startServer, launch, openPage } from './harness.mjs';

const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Safari/537.36';
let srv, browser, site, siteURL;
before(async () => {
  srv = await startServer();
  browser = await launch();
  // The operator's own website: another origin, serving pages that include
  // the script with the attributes named in the query.
  site = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const attrs = u.searchParams.get('attrs') || '';
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>Shop</title><link rel="icon" href="data:,"><h1>Shop</h1>
<script defer src="${srv.url}/script.js?v=1" data-website="site123" ${attrs}></script>`);
  });
  await new Promise(r => site.listen(0, '127.0.0.1', r));
  siteURL = 'http://127.0.0.1:' + site.address().port;
});
after(async () => { site?.close(); await browser?.close(); await srv?.stop(); });

// Opens a page of the site; every report is caught on its way to the server.
async function sitePage(path, { init, attrs = '' } = {}) {
  const page = await openPage(browser, { userAgent: UA, locale: 'de-DE' });
  if (init) await page.addInitScript(init);
  const sent = [];
  await page.route(srv.url + '/api/send', async route => {
    const req = route.request();
    sent.push({ body: JSON.parse(req.postData()), type: req.headers()['content-type'], kind: req.resourceType() });
    await route.fulfill({ status: 204, headers: { 'Access-Control-Allow-Origin': '*' } });
  });
  page.sent = sent;
  await page.goto(siteURL + path + (path.includes('?') ? '&' : '?') + 'attrs=' + encodeURIComponent(attrs), { referer: 'https://search.example/q' });
  await page.waitForFunction(() => !!window.tolvern);
  return page;
}
const until = async (fn) => { for (let i = 0; i < 100 && !fn(); i++) await new Promise(r => setTimeout(r, 20)); };

test('page views: on load, after history changes, never twice for one path', async () => {
  const page = await sitePage('/shop');
  await until(() => page.sent.length >= 1);
  const [first] = page.sent;
  assert.match(first.type, /^text\/plain/);
  assert.equal(first.kind, 'ping', 'sent as a beacon');
  assert.deepEqual({ ...first.body }, { path: '/shop', referrer: 'https://search.example/q', website: 'site123', hostname: '127.0.0.1', language: 'de-DE' });
  await page.evaluate(() => history.pushState({}, '', '/shop/cart'));
  await page.evaluate(() => history.replaceState({}, '', '/shop/cart'));  // same path: nothing new
  await page.evaluate(() => history.replaceState({}, '', '/shop/pay'));
  await page.evaluate(() => { location.hash = 'x'; });                      // no data-hash: same path
  await page.evaluate(() => history.back());                                // back to /shop/pay: same path
  await page.evaluate(() => history.back());                                // back to /shop
  await until(() => page.sent.length >= 4);
  await new Promise(r => setTimeout(r, 200));
  assert.deepEqual(page.sent.map(s => [s.body.path, s.body.referrer]),
    [['/shop', 'https://search.example/q'], ['/shop/cart', ''], ['/shop/pay', ''], ['/shop', '']]);
  page.clean(siteURL, srv.url);
  await page.context().close();
});

test('events, data-hash, data-auto and the fetch fallback', async () => {
  // Without a beacon the report goes by a keep-alive fetch, still text/plain.
  const page = await sitePage('/app', { attrs: 'data-hash data-auto="false"', init: () => { Navigator.prototype.sendBeacon = () => false; } });
  await new Promise(r => setTimeout(r, 300));
  assert.equal(page.sent.length, 0, 'data-auto="false" sends nothing by itself');
  await page.evaluate(() => { location.hash = 'settings'; });
  await until(() => page.sent.length >= 1);
  await page.evaluate(() => {
    tolvern.track('x'.repeat(100), { plan: 'pro' });
    tolvern.track('', { ignored: true });
    tolvern.view();  // same path as the last view: not sent again
  });
  await until(() => page.sent.length >= 2);
  await new Promise(r => setTimeout(r, 200));
  assert.equal(page.sent.length, 2);
  assert.equal(page.sent[0].body.path, '/app#settings');
  assert.equal(page.sent[0].kind, 'fetch');
  assert.match(page.sent[0].type, /^text\/plain/);
  const ev = page.sent[1].body;
  assert.deepEqual([ev.path, ev.event, ev.data, ev.referrer], ['/app', 'x'.repeat(80), { plan: 'pro' }, '']);
  page.clean(siteURL, srv.url);
  await page.context().close();
});

test('with Do Not Track nothing leaves the page', async () => {
  const cases = [
    ['navigator', () => Object.defineProperty(Navigator.prototype, 'doNotTrack', { get: () => '1' })],
    ['window', () => { window.doNotTrack = '1'; }],
    ['vendor', () => { Navigator.prototype.msDoNotTrack = '1'; }],
  ];
  for (const [name, init] of cases) {
    const page = await sitePage('/private', { init });
    await page.evaluate(() => { tolvern.view(); tolvern.track('click'); history.pushState({}, '', '/elsewhere'); });
    await new Promise(r => setTimeout(r, 300));
    assert.deepEqual(page.sent, [], name);
    assert.deepEqual(page.requests.filter(u => u.includes('/api/send')), [], name);
    page.clean(siteURL, srv.url);
    await page.context().close();
  }
});

test('the script is served to any origin and stays under 2 KB compressed', async () => {
  const r = await fetch(srv.url + '/script.js');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('access-control-allow-origin'), '*');
  const body = await r.text();
  assert.match(body, /^\/\*[\s\S]*data-website[\s\S]*Do Not Track[\s\S]*tolvern\.track/);
  assert.ok(gzipSync(body, { level: 9 }).length < 2048, 'compressed size ' + gzipSync(body).length);
});
