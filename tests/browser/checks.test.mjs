// The console's settings and records of dns and tls checks, against the real
// server: a dns monitor's record type, expected values and mode set through
// its form and shown in its details, and a tls monitor against a TLS server
// on loopback whose chain (root, intermediate, leaf, made here with the
// openssl command and the root trusted through SSL_CERT_FILE) expires first
// at its intermediate, which the monitor's details name.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import tls from 'node:tls';
import { test, before, after, startServer, launch, signIn, show as showView, until } from './harness.mjs';

const ADMIN = { name: 'Ada Admin', email: 'ada@example.com', password: 'correct horse battery' };

let srv, browser, peer, certs;
// root → intermediate (20 days) → leaf for 127.0.0.1 (90 days).
function makeChain(dir) {
  const openssl = args => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const key = name => ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', name + '.key'];
  writeFileSync(join(dir, 'ca.ext'), 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n');
  writeFileSync(join(dir, 'leaf.ext'), 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n');
  openssl(['req', '-x509', ...key('root'), '-out', 'root.pem', '-days', '3650', '-subj', '/CN=Browser Root']);
  openssl(['req', ...key('inter'), '-out', 'inter.csr', '-subj', '/CN=Browser Intermediate']);
  openssl(['x509', '-req', '-in', 'inter.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial', '-days', '20',
    '-extfile', 'ca.ext', '-out', 'inter.pem']);
  openssl(['req', ...key('leaf'), '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1']);
  openssl(['x509', '-req', '-in', 'leaf.csr', '-CA', 'inter.pem', '-CAkey', 'inter.key', '-CAcreateserial', '-days', '90',
    '-extfile', 'leaf.ext', '-out', 'leaf.pem']);
  const read = f => readFileSync(join(dir, f), 'utf8');
  return { key: read('leaf.key'), cert: read('leaf.pem') + read('inter.pem'), roots: join(dir, 'root.pem') };
}

before(async () => {
  certs = mkdtempSync(join(tmpdir(), 'tolvern-chain-'));
  const chain = makeChain(certs);
  peer = tls.createServer({ key: chain.key, cert: chain.cert }, s => s.end());
  peer.on('tlsClientError', () => {});  // a probe hangs up once it has the chain
  await new Promise(r => peer.listen(0, '127.0.0.1', r));
  srv = await startServer({ SSL_CERT_FILE: chain.roots });
  browser = await launch();
  await srv.setup(ADMIN.name, ADMIN.email, ADMIN.password);
});
after(async () => {
  peer?.close();
  await browser?.close();
  await srv?.stop();
  if (certs) rmSync(certs, { recursive: true, force: true });
});

const signedIn = (hash, opts = {}) => signIn(browser, srv, ADMIN, hash, opts);
const show = (page, hash) => showView(page, srv, hash);

test('monitors: a dns check\'s record type, expected values and mode, set in the form and shown in its details', async () => {
  const page = await signedIn('#monitors');
  await page.getByText('No monitors yet').waitFor();
  await page.locator('.empty').getByRole('button', { name: 'Add monitor' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add monitor' });
  const dnsFields = ['Record type', 'Expected values must be present', 'Expected values'];
  for (const kind of ['http', 'tcp', 'tls', 'heartbeat']) {
    await dlg.getByLabel('Kind').selectOption(kind);
    for (const l of dnsFields) assert.equal(await dlg.getByLabel(l, { exact: true }).isVisible(), false, kind + ': ' + l);
  }
  await dlg.getByLabel('Kind').selectOption('dns');
  for (const l of dnsFields) assert.equal(await dlg.getByLabel(l, { exact: true }).isVisible(), true, l);
  assert.equal(await dlg.getByLabel('Record type').inputValue(), '', 'the addresses unless told otherwise');
  assert.equal(await dlg.getByLabel('Expected values must be present').inputValue(), 'any');
  await dlg.getByLabel('Name', { exact: true }).fill('Mail routing');
  await dlg.getByLabel('Target').fill('example.test');
  await dlg.getByLabel('Record type').selectOption('MX');
  await dlg.getByLabel('Expected values must be present').selectOption('all');
  await dlg.getByLabel('Expected values', { exact: true }).fill('10 mx1.example.test\n\n  mx2.example.test  \n');
  await page.shot('monitor-dns-form-light');

  // A value the type cannot hold is refused in the form, naming the field.
  await dlg.getByLabel('Record type').selectOption('A');
  page.allow(/\/api\/v1\/monitors$/, 400);
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.getByRole('alert').filter({ hasText: 'DnsValues: "10 mx1.example.test" is not an IPv4 address' }).waitFor();
  await dlg.getByLabel('Record type').selectOption('MX');
  await dlg.getByRole('button', { name: 'Save' }).click();
  await dlg.waitFor({ state: 'detached' });
  const [stored] = await srv.api('GET', '/api/v1/monitors');
  assert.deepEqual([stored.dnsType, stored.dnsMatch, stored.dnsValues], ['MX', 'all', ['10 mx1.example.test', 'mx2.example.test']]);

  await page.getByRole('button', { name: 'Details: Mail routing' }).click();
  const details = page.getByRole('dialog', { name: 'Mail routing' });
  await details.getByText('10 mx1.example.test').waitFor();
  assert.match(await details.textContent(), /Record typeMXExpectedall of 10 mx1\.example\.testmx2\.example\.test/);
  await page.shot('monitor-dns-details-light');
  await details.getByRole('button', { name: 'Done' }).click();

  // Editing shows what was saved.
  await page.getByRole('button', { name: 'Edit: Mail routing' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit monitor' });
  assert.equal(await edit.getByLabel('Record type').inputValue(), 'MX');
  assert.equal(await edit.getByLabel('Expected values must be present').inputValue(), 'all');
  assert.equal(await edit.getByLabel('Expected values', { exact: true }).inputValue(), '10 mx1.example.test\nmx2.example.test');
  await edit.getByRole('button', { name: 'Cancel' }).click();
  await srv.api('DELETE', '/api/v1/monitors/' + stored.id);
  page.clean(srv.url);
  await page.context().close();
});

test('monitors: a tls check\'s details name the certificate of the chain that expires first', async () => {
  const made = await srv.api('POST', '/api/v1/monitors', { name: 'Shop certificate', kind: 'tls', target: '127.0.0.1:' + peer.address().port,
    intervalS: 60, timeoutS: 5, warnDays: 7, allowPrivate: true, enabled: true });
  const page = await signedIn('#monitors');
  await until('the certificate to be seen', async () => !!(await srv.api('GET', '/api/v1/monitors/' + made.id + '/certificate')), 15000);
  await show(page, '#monitors');
  await page.getByRole('row', { name: /Shop certificate/ }).locator('.badge', { hasText: /^up$/ }).waitFor();
  await page.getByRole('button', { name: 'Details: Shop certificate' }).click();
  const details = page.getByRole('dialog', { name: 'Shop certificate' });
  await details.getByText('CN=Browser Intermediate').waitFor();
  const text = await details.textContent();
  assert.match(text, /CN=Browser Intermediate · an intermediate certificate/);
  assert.match(text, /in (19|20) days/);
  assert.match(text, /3 certificates, verified/);
  assert.match(text, /fails 7 days before the first certificate of the chain expires/);
  const c = await srv.api('GET', '/api/v1/monitors/' + made.id + '/certificate');
  const expected = await page.evaluate(t => new Date(t * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' }), c.notAfter);
  assert.equal(c.role, 'intermediate');
  assert.ok(text.includes(expected), 'the date of the intermediate: ' + expected + ' in ' + text);
  await page.shot('monitor-tls-details-light');
  page.clean(srv.url);
  await page.context().close();
});
