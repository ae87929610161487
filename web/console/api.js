// The console's state record S, and api(), its one way to the server: a
// path without a leading slash is under /api/v1/, an error reply becomes an
// Error with the server's message (and the status and reply beside it), and
// a 401 while signed in ends the session: a notice, start() again, and a
// SignedOut error that act() keeps quiet.

// ---------------------------------------------------------------- state

const S = {
  me: null, pub: null,
  tab: 'alerts', arg: '',
  users: [], policies: [], schedules: [],
  alertFilter: 'open', oncallTab: 'schedules', topic: 'alerts', siteRange: '7d',
  headerAction: null,
  stream: null,       // the open topic stream, if any
  drawerOpen: false,
};

// ---------------------------------------------------------------- requests

const SESSION_ENDED = 'Your session ended. Sign in again to continue.';
class SignedOut extends Error {}

// Every API call goes through here. Content-Type is sent on bodiless requests
// too: the server wants it on every cookie-authenticated write under /api/.
async function api(method, path, body) {
  const opts = { method, headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin' };
  if (body !== undefined) opts.body = JSON.stringify(body);
  const res = await fetch(path.startsWith('/') ? path : '/api/v1/' + path, opts);
  let data = {};
  try { data = await res.json(); } catch (_) { data = {}; }
  if (data === null) data = {};
  if (res.status === 401 && S.me) {
    S.me = null;
    notice(SESSION_ENDED, 'error');
    start();
    throw new SignedOut(SESSION_ENDED);
  }
  if (!res.ok) {
    const e = new Error((data && typeof data.error === 'string' && data.error) || res.statusText || ('Request failed (' + res.status + ')'));
    e.status = res.status;
    e.data = data;  // the reply, for callers that read more than its message
    throw e;
  }
  return data;
}

// Runs an action; a failure becomes an error notice, not an unhandled error.
async function act(fn) {
  try { return await fn(); } catch (e) {
    if (!(e instanceof SignedOut)) notice(e.message || String(e), 'error');
  }
}
