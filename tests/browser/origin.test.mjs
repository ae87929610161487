// Pages of another origin against a signed-in console: a page served from
// another loopback port shares the console's cookies (cookies do not tell
// ports apart, and SameSite counts both as one site), yet it can neither
// publish to a topic as the signed-in user nor, on a fresh server, claim the
// first account. The console's own page publishes the same way and succeeds.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test, before, after, startServer, launch, signIn, until } from './harness.mjs';

const admin = { email: 'admin@example.com', password: 'admin-password' };
let srv, fresh, browser, other, otherURL;
before(async () => {
  srv = await startServer({ TOLVERN_ADMIN_EMAIL: admin.email, TOLVERN_ADMIN_PASSWORD: admin.password });
  fresh = await startServer();
  browser = await launch();
  // Another origin on loopback: a page whose script sends what its query
  // says with the browser's credentials, as a form or a no-cors fetch can
  // without any preflight, then says so in its title.
  other = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>waiting</title><link rel="icon" href="data:,"><script>
fetch(${JSON.stringify(u.searchParams.get('to'))}, { method: 'POST', mode: 'no-cors', credentials: 'include',
  headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(u.searchParams.get('body'))} })
  .finally(() => { document.title = 'sent'; });
</script>`);
  });
  await new Promise(r => other.listen(0, '127.0.0.1', r));
  otherURL = 'http://127.0.0.1:' + other.address().port;
});
after(async () => { other?.close(); await browser?.close(); await srv?.stop(); await fresh?.stop(); });

// Opens the other origin's page in `context`; gives the status the server
// answered its request with (the page itself cannot read it).
async function sendFromOtherOrigin(context, to, body) {
  const page = await context.newPage();
  let status = 0;
  page.on('response', r => { if (r.url() === to) status = r.status(); });
  await page.goto(otherURL + '/?to=' + encodeURIComponent(to) + '&body=' + encodeURIComponent(body));
  await page.waitForFunction(() => document.title === 'sent');
  await until('the answer to the other origin', () => status !== 0);
  await page.close();
  return status;
}

test('a page of another port cannot publish as the signed-in user', async () => {
  const console_ = await signIn(browser, srv, admin, '#alerts');
  const own = await console_.evaluate(async (url) => {
    const r = await fetch(url + '/origin-topic', { method: 'POST', body: 'from the console' });
    return r.status;
  }, srv.url);
  assert.equal(own, 200, 'the console publishes with its cookie');

  const status = await sendFromOtherOrigin(console_.context(), srv.url + '/origin-topic', 'from another port');
  assert.equal(status, 403, 'the cookie went along and was refused for the origin');
  await srv.login(admin.email, admin.password);
  const messages = await srv.api('GET', '/api/v1/topics/origin-topic/messages');
  assert.deepEqual(messages.map(m => m.message), ['from the console']);
  console_.clean();
});

test('a page of another port cannot claim the first account of a fresh server', async () => {
  const context = await browser.newContext();
  const body = JSON.stringify({ name: 'Eve', email: 'eve@example.com', password: 'eve-password-1' });
  const status = await sendFromOtherOrigin(context, fresh.url + '/api/v1/setup', body);
  assert.equal(status, 403);
  const state = await fresh.api('GET', '/api/v1/state');
  assert.equal(state.needsSetup, true, 'nobody was made administrator');
  await context.close();
});
