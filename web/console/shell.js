// Everything around the views: the theme, start() which asks the server
// for the state and shows the setup form, the sign-in form (with its second
// step, the code), the set-up of two-factor sign-in that administrators
// require before anything else, or the shell,
// the shell with its navigation and drawer, render() for the view the
// address names, and the refresh every 10 seconds. A view function in
// VIEWS resolves to a node, or to { node, mount } when it must run once
// its node is on the page.

// ---------------------------------------------------------------- theme

function applyTheme() {
  let t = null;
  try { t = localStorage.getItem('theme'); } catch (_) { /* storage off */ }
  if (t !== 'light' && t !== 'dark') t = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  document.documentElement.dataset.theme = t;
  return t;
}
function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  try { localStorage.setItem('theme', next); } catch (_) { /* storage off */ }
  applyTheme();
  renderUserBox();
}
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { applyTheme(); renderUserBox(); });

// ---------------------------------------------------------------- start

const app = document.getElementById('app');
let renderSeq = 0;

async function start() {
  renderSeq++;  // any render still under way is now stale
  closeStream();
  closeAllDialogs();
  S.me = null;
  let st;
  try { st = await api('GET', '/api/v1/state'); } catch (e) {
    app.replaceChildren(centerCard(h('h2', {}, 'Cannot reach the server'), h('p', {}, e.message),
      h('button', { onclick: start }, 'Try again')));
    return;
  }
  S.pub = st;
  if (st.needsSetup) return renderSetup();
  if (!st.user) return renderLogin();
  S.me = st.user;
  if (st.needsTOTP) return renderEnrolment();
  renderShell();
  render(true);
}

function centerCard(...kids) {
  return h('main', { class: 'center', id: 'main', tabindex: '-1' },
    h('div', { class: 'card' }, h('div', { class: 'brand' }, icon('logo'), 'Tolvern'), kids));
}

function renderSetup() {
  const err = h('div', { class: 'formerr', role: 'alert' });
  const form = h('form', { novalidate: true },
    h('h1', { class: 'sr' }, 'Tolvern'),
    h('h2', {}, 'Set up Tolvern'),
    h('p', { class: 'muted small' }, 'Create the first administrator.'),
    err,
    field('Name', h('input', { name: 'name', autocomplete: 'name', required: true })),
    field('E-mail', h('input', { name: 'email', type: 'email', autocomplete: 'username', required: true })),
    field('Password', h('input', { name: 'password', type: 'password', autocomplete: 'new-password', required: true }), 'At least 10 characters'),
    h('button', { class: 'primary', type: 'submit' }, 'Create administrator'));
  form.addEventListener('submit', async e => {
    e.preventDefault();
    err.replaceChildren();
    try {
      await api('POST', '/api/v1/setup', { name: val(form, 'name'), email: val(form, 'email'), password: form.elements.password.value });
      clearNotices();
      start();
    } catch (x) { err.replaceChildren(icon('bad'), h('span', {}, x.message)); }
  });
  app.replaceChildren(centerCard(form));
  form.elements.name.focus();
}

// The sign-in form. When the server answers that the account needs a code
// ("needsCode"), the form asks for it and sends the sign-in again with it.
function renderLogin() {
  const err = h('div', { class: 'formerr', role: 'alert' });
  const submit = h('button', { class: 'primary', type: 'submit' }, 'Sign in');
  const form = h('form', { novalidate: true },
    h('h1', { class: 'sr' }, 'Tolvern'),
    h('h2', {}, 'Sign in'),
    err,
    field('E-mail', h('input', { name: 'email', type: 'email', autocomplete: 'username' })),
    field('Password', h('input', { name: 'password', type: 'password', autocomplete: 'current-password' })),
    submit);
  let code = null;
  form.addEventListener('submit', async e => {
    e.preventDefault();
    err.replaceChildren();
    const body = { email: val(form, 'email'), password: form.elements.password.value };
    if (code) body.code = code.value.trim();
    try {
      await api('POST', '/api/v1/login', body);
      clearNotices();
      start();
    } catch (x) {
      if (x.data && x.data.needsCode === true && !code) {
        code = h('input', { name: 'code', autocomplete: 'one-time-code', inputmode: 'numeric', spellcheck: 'false' });
        form.insertBefore(h('div', {}, h('p', { class: 'small', role: 'status' }, 'Enter the code from your authenticator app.'),
          field('Code', code, 'Six digits from the app, or one of your recovery codes')), submit);
        code.focus();
        return;
      }
      err.replaceChildren(icon('bad'), h('span', {}, x.message));
    }
  });
  app.replaceChildren(centerCard(form));
  form.elements.email.focus();
}

// Administrators require two-factor sign-in and this account has none yet:
// its set-up comes first, then the recovery codes, then the console.
async function renderEnrolment() {
  const my = renderSeq;
  const card = h('div', {});
  const done = codes => {
    const next = h('button', { class: 'primary', onclick: () => { clearNotices(); start(); } }, 'Continue');
    card.replaceChildren(h('h2', {}, 'Two-factor sign-in is on'), ...recoveryCodesList(codes), next);
    next.focus();
  };
  let setup;
  try { setup = await totpSetup(done); } catch (e) {
    if (e instanceof SignedOut) return;
    setup = h('p', {}, badge('bad', 'unavailable'), ' The set-up could not start: ' + e.message);
  }
  if (my !== renderSeq) return;  // started over meanwhile
  card.replaceChildren(h('h1', { class: 'sr' }, 'Tolvern'), h('h2', {}, 'Turn on two-factor sign-in'),
    h('p', { class: 'muted small' }, 'Your administrators require a code from an authenticator app at every sign-in. Set it up to continue as ' + S.me.email + '.'),
    setup,
    h('p', { class: 'section' }, h('button', { class: 'ghost', onclick: signOut }, icon('logout'), 'Sign out')));
  app.replaceChildren(centerCard(card));
  const first = card.querySelector('input[name="code"]');
  if (first) first.focus();
}

async function signOut() {
  await act(async () => {
    await api('POST', '/api/v1/logout');
    start();
  });
}

// ---------------------------------------------------------------- shell

const VIEWS = {
  alerts: { title: 'Alerts', icon: 'alerts', render: viewAlerts },
  incidents: { title: 'Incidents', icon: 'incidents', render: viewIncidents },
  oncall: { title: 'On-call', icon: 'oncall', render: viewOncall },
  monitors: { title: 'Monitors', icon: 'monitors', render: viewMonitors },
  maintenance: { title: 'Maintenance', icon: 'maintenance', render: viewMaintenance },
  websites: { title: 'Websites', icon: 'websites', render: viewWebsites },
  topics: { title: 'Topics', icon: 'topics', render: viewTopics },
  channels: { title: 'Channels', icon: 'channels', render: viewChannels },
  users: { title: 'People', icon: 'users', render: viewUsers },
  account: { title: 'Account', icon: 'account', render: viewAccount },
};
const SECTIONS = [['Respond', ['alerts', 'incidents', 'oncall']], ['Observe', ['monitors', 'maintenance', 'websites', 'topics']], ['Set up', ['channels', 'users']]];
const REFRESHED = ['alerts', 'monitors', 'incidents', 'oncall'];

function parseHash() {
  let s = location.hash.replace(/^#\/?/, '');
  const cut = s.indexOf('/');
  let tab = cut < 0 ? s : s.slice(0, cut);
  let arg = cut < 0 ? '' : decodeURIComponent(s.slice(cut + 1));
  try { tab = decodeURIComponent(tab); } catch (_) { /* leave as is */ }
  if (!Object.prototype.hasOwnProperty.call(VIEWS, tab)) { tab = 'alerts'; arg = ''; }
  return { tab, arg };
}

let shell = null;
function renderShell() {
  const nav = h('nav', { class: 'nav', 'aria-label': 'Main' },
    SECTIONS.map(([name, tabs]) => {
      const hid = nextId('n');
      return h('div', { role: 'group', 'aria-labelledby': hid },
        h('h2', { id: hid }, name),
        h('ul', {}, tabs.map(t => h('li', {}, h('a', { href: '#' + t, 'data-tab': t }, icon(VIEWS[t].icon), VIEWS[t].title)))));
    }),
    h('ul', { class: 'public' }, h('li', {}, h('a', { href: '/status', target: '_blank', rel: 'noopener' }, icon('external'), 'Public status page',
      h('span', { class: 'sr' }, ' (opens in a new tab)')))));
  const userbox = h('div', { class: 'userbox', id: 'userbox' });
  const sidebar = h('aside', { class: 'sidebar', id: 'sidebar', 'aria-label': 'Navigation' },
    h('div', { class: 'brand' }, icon('logo'), 'Tolvern'), nav, userbox);
  const menuBtn = h('button', { class: 'menu-btn ghost', 'aria-label': 'Menu', 'aria-expanded': 'false', 'aria-controls': 'sidebar', onclick: () => setDrawer(!S.drawerOpen) }, icon('menu'));
  const title = h('h1', { id: 'title', tabindex: '-1' }, '');
  const action = h('div', { id: 'headerAction' });
  const main = h('main', { id: 'main', tabindex: '-1' });
  const backdrop = h('div', { class: 'backdrop', onclick: () => setDrawer(false) });
  shell = h('div', { class: 'shell' }, sidebar, backdrop,
    h('div', { class: 'content' }, h('header', { class: 'topbar' }, menuBtn, title, action), main));
  nav.addEventListener('click', e => { if (e.target.closest('a')) setDrawer(false, true); });
  app.replaceChildren(shell);
  renderUserBox();
}
function renderUserBox() {
  const box = document.getElementById('userbox');
  if (!box || !S.me) return;
  const dark = document.documentElement.dataset.theme === 'dark';
  box.replaceChildren(
    h('div', { class: 'email' }, S.me.email),
    h('a', { class: 'btn', href: '#account', 'data-tab': 'account', 'aria-current': S.tab === 'account' ? 'page' : null }, icon('account'), 'Account'),
    h('button', { onclick: toggleTheme, 'aria-pressed': dark ? 'true' : 'false' }, icon(dark ? 'moon' : 'sun'), 'Dark theme'),
    h('button', { onclick: signOut }, icon('logout'), 'Sign out'));
  box.querySelector('a').addEventListener('click', () => setDrawer(false, true));
}
function setDrawer(open, fromLink) {
  if (!shell) return;
  S.drawerOpen = open;
  shell.classList.toggle('open', open);
  const btn = shell.querySelector('.menu-btn');
  btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) { const first = shell.querySelector('.nav a'); if (first) setTimeout(() => first.focus(), 0); }
  else if (!fromLink && getComputedStyle(btn).display !== 'none') btn.focus();
}
document.addEventListener('keydown', e => {
  if (e.key === 'Escape' && S.drawerOpen && !dialogOpen()) setDrawer(false);
});

function markNav() {
  document.querySelectorAll('[data-tab]').forEach(a => {
    if (a.dataset.tab === S.tab) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
}
function focusHeading() { const t = document.getElementById('title'); if (t) t.focus(); }
function setHeader(title, actionLabel, action) {
  document.getElementById('title').textContent = title;
  document.title = title + ' · Tolvern';
  S.headerAction = actionLabel ? { label: actionLabel, action } : null;
  const box = document.getElementById('headerAction');
  box.replaceChildren(actionLabel ? h('button', { class: 'primary', onclick: action }, icon('plus'), actionLabel) : '');
}

// Renders the current view. A reply that arrives after a newer render began
// is dropped, so a slow answer for an old view never replaces a newer one.
async function render(moveFocus) {
  if (!S.me) return;
  const my = ++renderSeq;
  const prev = S.tab + '/' + S.arg;
  Object.assign(S, parseHash());
  const changed = prev !== S.tab + '/' + S.arg || !document.getElementById('main').firstChild;
  closeStream();
  markNav();
  const view = VIEWS[S.tab];
  const main = document.getElementById('main');
  if (changed) {
    setHeader(view.title);
    main.replaceChildren(h('div', { class: 'list', 'aria-busy': 'true' }, h('span', { class: 'sr' }, 'Loading'),
      h('div', { class: 'placeholder' }), h('div', { class: 'placeholder' }), h('div', { class: 'placeholder' })));
  }
  try {
    const [users, policies, schedules] = await Promise.all([api('GET', 'users'), api('GET', 'policies'), api('GET', 'schedules')]);
    if (my !== renderSeq) return;
    S.users = list(users); S.policies = list(policies); S.schedules = list(schedules);
    const out = await view.render(S.arg);
    if (my !== renderSeq) return;
    const node = out && out.node ? out.node : out;
    const keep = main.contains(document.activeElement) && document.activeElement !== main ? describeFocus(document.activeElement) : null;
    // Rendering the same view again keeps what the person is typing.
    const typed = changed ? new Map() : editedFields(main);
    main.replaceChildren(node);
    for (const el of main.querySelectorAll('input[name], textarea[name]')) if (typed.has(el.name)) el.value = typed.get(el.name);
    if (keep) restoreFocus(main, keep);
    if (out && out.mount) out.mount();
    if (changed && moveFocus) focusHeading();
  } catch (e) {
    if (my !== renderSeq || e instanceof SignedOut) return;
    notice(e.message || String(e), 'error');
    if (changed) main.replaceChildren(h('div', { class: 'list' }, emptyState('bad', 'This view could not be loaded: ' + (e.message || e))));
  }
}
function editedFields(root) {
  const typed = new Map();
  for (const el of root.querySelectorAll('input[name], textarea[name]')) {
    if (el.type !== 'checkbox' && el.value !== el.defaultValue) typed.set(el.name, el.value);
  }
  return typed;
}
// After a refresh the focused control is found again by its name or label.
function describeFocus(el) { return el.name ? 'name:' + el.name : el.getAttribute('aria-label') || el.textContent; }
function restoreFocus(root, key) {
  const m = [...root.querySelectorAll('button, a[href], input[name], textarea[name], select[name]')]
    .find(el => describeFocus(el) === key);
  if (m) m.focus();
}

window.addEventListener('hashchange', () => { if (S.me) render(true); });

// Every 10 seconds the lists that change by themselves are rendered again,
// unless the person is busy with a dialog or a form field.
setInterval(() => {
  if (!S.me || document.hidden || dialogOpen()) return;
  const a = document.activeElement;
  if (a && ['INPUT', 'SELECT', 'TEXTAREA'].includes(a.tagName)) return;
  if (!REFRESHED.includes(S.tab) || S.arg) return;
  render(false);
}, 10000);
