// The account view: who is signed in, two-factor sign-in (its set-up with a
// QR code, shared with the set-up that comes first when administrators
// require it, and turning it off), the sessions with ending one, the API
// keys, and for an administrator the software-update card that starts an
// update, waits for the server to come back with the new version (or with
// the old one, rolled back, and why), and lists the last installations.

// ---------------------------------------------------------------- account

async function viewAccount() {
  setHeader('Account');
  const [keyList, totp, sessions] = await Promise.all([api('GET', 'apikeys'), api('GET', 'account/totp'), api('GET', 'account/sessions')]);
  const keys = list(keyList);
  let update = null;
  if (isAdmin()) update = await updateCard();
  return h('div', { class: 'cards' },
    h('section', { class: 'card' }, h('h2', { style: 'margin-bottom:.6rem' }, 'You'),
      h('dl', { class: 'props' }, h('dt', {}, 'Name'), h('dd', {}, S.me.name), h('dt', {}, 'E-mail'), h('dd', {}, S.me.email),
        h('dt', {}, 'Role'), h('dd', {}, S.me.role === 'admin' ? 'administrator' : 'member'),
        h('dt', {}, 'Personal topic'), h('dd', {}, h('code', {}, S.me.topic))),
      h('p', { class: 'section' }, h('button', { onclick: () => passwordForm(S.me) }, 'Change password'))),
    totpCard(totp),
    sessionsCard(list(sessions)),
    h('section', { class: 'card' }, h('h2', { style: 'margin-bottom:.6rem' }, 'API keys'),
      keys.length ? h('ul', { class: 'ordered' }, keys.map(k => h('li', {},
        h('span', {}, h('strong', {}, k.name || '(no name)'), h('span', { class: 'muted small' }, ' · created ' + fmtDate(k.created))),
        h('button', { class: 'small danger', 'aria-label': 'Delete key: ' + (k.name || k.id), onclick: () => act(async () => {
          if (!await confirmBox('Delete API key?', 'Scripts that use the key "' + (k.name || k.id) + '" can no longer publish or read.', 'Delete key')) return;
          await api('DELETE', 'apikeys/' + k.id);
          notice('Key deleted');
          render(false);
        }) }, 'Delete'))))
        : h('p', { class: 'muted' }, 'No API keys. Scripts use them to publish and subscribe.'),
      h('button', { onclick: keyForm }, icon('plus'), 'Create API key')),
    update);
}
// ---------------------------------------------------------------- two-factor sign-in

function totpCard(st) {
  const kids = [h('h2', { style: 'margin-bottom:.6rem' }, 'Two-factor sign-in')];
  if (st.enabled) {
    const left = st.recoveryCodes === 1 ? '1 recovery code left.' : st.recoveryCodes + ' recovery codes left.';
    kids.push(h('p', {}, badge('ok', 'on', 'lock'), ' Signing in asks for a code from your authenticator app.'),
      h('p', { class: 'muted small' }, left));
    if (st.required) kids.push(h('p', { class: 'muted small' }, 'Your administrators require it for every account.'));
    else kids.push(h('button', { onclick: totpOffForm }, 'Turn off two-factor sign-in'));
  } else {
    kids.push(h('p', {}, badge('neutral', 'off'), ' Add a code from an authenticator app to your password.'),
      h('button', { class: 'primary', onclick: () => act(totpDialog) }, icon('lock'), 'Turn on two-factor sign-in'));
  }
  return h('section', { class: 'card' }, kids);
}

// The set-up: a new secret as a QR code and as text to type, and the first
// code that turns it on. `confirmed` gets the recovery codes.
async function totpSetup(confirmed) {
  const e = await api('POST', 'account/totp');
  const err = h('div', { class: 'formerr', role: 'alert' });
  const submit = h('button', { class: 'primary', type: 'submit' }, 'Turn on');
  const form = h('form', { novalidate: true, class: 'totp' },
    h('p', {}, 'Scan the QR code with your authenticator app, then enter the six-digit code it shows.'),
    h('img', { class: 'qr', src: 'data:image/svg+xml,' + encodeURIComponent(e.qr), alt: 'QR code of your sign-in key', width: 184, height: 184 }),
    h('p', { class: 'muted small' }, 'No camera? Enter this key in the app: ',
      h('code', { class: 'secret', 'data-secret': e.secret }, e.secret.replace(/(.{4})(?=.)/g, '$1 '))),
    err,
    field('Code from the app', h('input', { name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', autofocus: true })),
    submit);
  form.addEventListener('submit', async ev => {
    ev.preventDefault();
    err.replaceChildren();
    submit.disabled = true;
    try {
      const r = await api('POST', 'account/totp/confirm', { code: val(form, 'code') });
      confirmed(r.recoveryCodes);
    } catch (x) {
      if (!(x instanceof SignedOut)) err.replaceChildren(icon('bad'), h('span', {}, x.message || String(x)));
    } finally { submit.disabled = false; }
  });
  return form;
}
function recoveryCodesList(codes) {
  return [h('p', {}, 'Keep these recovery codes somewhere safe: each signs you in once when your phone is not at hand. They are shown only this once.'),
    h('ol', { class: 'codes', 'aria-label': 'Recovery codes' }, list(codes).map(c => h('li', {}, h('code', {}, c))))];
}
async function totpDialog() {
  let d = null;
  const form = await totpSetup(codes => {
    d.close();
    render(false);
    setTimeout(() => infoDialog('Your recovery codes', recoveryCodesList(codes)), 0);
  });
  d = openDialog({ title: 'Turn on two-factor sign-in', body: form });
}
function totpOffForm() {
  formDialog({
    title: 'Turn off two-factor sign-in', submitLabel: 'Turn off',
    fields: [h('p', {}, 'Signing in then asks for your password alone.'),
      field('Code', h('input', { name: 'code', autocomplete: 'one-time-code', autofocus: true }), 'From your authenticator app, or a recovery code')],
    submit: async f => {
      await api('POST', 'account/totp/disable', { code: val(f, 'code') });
      notice('Two-factor sign-in is off');
      render(false);
    },
  });
}

// ---------------------------------------------------------------- sessions

function sessionsCard(sessions) {
  return h('section', { class: 'card' }, h('h2', { style: 'margin-bottom:.6rem' }, 'Sessions'),
    h('p', { class: 'muted small' }, 'Where you are signed in. A session lasts 14 days.'),
    h('ul', { class: 'ordered', 'aria-label': 'Sessions' }, sessions.map(s => {
      const label = (s.browser || 'Unknown browser') + ', ' + (s.address || 'unknown address');
      return h('li', { 'data-session': s.id },
        h('span', {}, h('strong', {}, s.browser || 'Unknown browser'), s.current ? [' ', badge('accent', 'this browser', 'info')] : null,
          h('br'), h('span', { class: 'muted small' }, (s.address || 'unknown address'),
            ' · since ' + (s.created ? fmtTime(s.created) : 'before this was recorded') + ' · last used ', timeEl(s.lastUsed))),
        s.current ? null : h('button', { class: 'small danger', 'aria-label': 'End session: ' + label, onclick: () => act(async () => {
          if (!await confirmBox('End this session?', 'The browser signed in there (' + label + ') has to sign in again.', 'End session')) return;
          await api('DELETE', 'account/sessions/' + encodeURIComponent(s.id));
          notice('Session ended');
          render(false);
        }) }, 'End'));
    })));
}

// ---------------------------------------------------------------- API keys

function keyForm() {
  formDialog({
    title: 'Create API key', submitLabel: 'Create key',
    fields: [field('Name', h('input', { name: 'name', autofocus: true, placeholder: 'backup script' }))],
    submit: async f => {
      const r = await api('POST', 'apikeys', { name: val(f, 'name') });
      render(false);
      setTimeout(() => infoDialog('Your new API key', [h('p', {}, 'Copy the key now: it is shown only this once.'),
        h('pre', { class: 'mono', 'aria-label': 'API key' }, r.token)]), 0);
    },
  });
}

// The software-update card: what runs, what is available, and the update.
async function updateCard(fresh) {
  const card = h('section', { class: 'card', 'aria-labelledby': 'updh' });
  const draw = (st) => {
    const kids = [h('h2', { id: 'updh', style: 'margin-bottom:.6rem' }, 'Software update'),
      h('dl', { class: 'props' }, h('dt', {}, 'Running'), h('dd', {}, st.current || 'unknown'),
        h('dt', {}, 'Latest'), h('dd', {}, st.latest || '—'),
        h('dt', {}, 'Automatic updates'), h('dd', {}, st.autoUpdate ? 'on' : 'off'))];
    if (st.error) kids.push(h('p', {}, badge('bad', 'check failed'), ' ', st.error));
    else if (st.newer) kids.push(h('p', {}, badge('accent', 'update available', 'info'), ' ', st.latest + ' is available.'));
    else if (st.latest) kids.push(h('p', {}, badge('ok', 'up to date')));
    if (!st.canInstall && st.reason) kids.push(h('p', { class: 'muted small' }, st.reason));
    if (st.rolledBack) kids.push(h('p', {}, badge('warn', 'rolled back'), ' ' + rolledBackText(st.rolledBack)));
    if (st.skipped && st.newer && st.latest === st.skipped) {
      kids.push(h('p', { class: 'muted small' }, 'Automatic updates skip ' + st.skipped + ' because it was rolled back; the button installs it anyway.'));
    }
    if (st.history && st.history.length) {
      kids.push(h('h3', { id: 'updhist', class: 'small', style: 'margin:.8rem 0 .3rem' }, 'Recent installations'),
        h('ul', { class: 'ordered', 'aria-labelledby': 'updhist' }, st.history.map(e => h('li', { style: 'display:block' },
          badge({ installed: 'ok', failed: 'bad', 'rolled back': 'warn' }[e.kind] || 'neutral', e.kind), ' ' + historyText(e),
          h('div', { class: 'muted small' }, fmtTime(e.time) + (e.reason ? ' · ' + e.reason : ''))))));
    }
    const progress = h('p', { class: 'small', role: 'status' });
    const btns = h('div', { class: 'row' },
      h('button', { onclick: () => act(async () => draw(await api('GET', 'system/update?fresh=1'))) }, 'Check again'),
      st.newer && st.canInstall ? h('button', { class: 'primary', onclick: e => runUpdate(st, progress, e.currentTarget) }, 'Update to ' + st.latest) : null);
    kids.push(progress, btns);
    card.replaceChildren(...kids);
  };
  // An unreadable update status leaves the rest of the account page usable.
  try { draw(await api('GET', 'system/update' + (fresh ? '?fresh=1' : ''))); } catch (e) {
    if (e instanceof SignedOut) throw e;
    card.replaceChildren(h('h2', { id: 'updh', style: 'margin-bottom:.6rem' }, 'Software update'),
      h('p', {}, badge('bad', 'unavailable'), ' The update status could not be read: ' + e.message));
  }
  return card;
}
function rolledBackText(e) {
  return 'Rolled back from ' + e.from + ' to ' + e.to + ': ' + e.reason + '.';
}
function historyText(e) {
  if (e.kind === 'installed') return e.to + ' replaced ' + e.from;
  if (e.kind === 'rolled back') return e.to + ' back in place of ' + e.from;
  return (e.to ? 'Installing ' + e.to : 'Installing') + ' on ' + e.from + ' failed';
}
async function runUpdate(before, progress, button) {
  button.disabled = true;
  await act(async () => {
    await api('POST', 'system/update', {});
    for (let i = 0; i < 120; i++) {
      await new Promise(r => setTimeout(r, 1500));
      let st;
      try {
        const res = await fetch('/api/v1/system/update', { headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin' });
        if (!res.ok) throw new Error(res.statusText);
        st = await res.json();
      } catch (_) { progress.textContent = 'Restarting.'; continue; }
      if (st.current && st.current !== before.current) { notice('Tolvern was updated to ' + st.current + '.'); render(false); return; }
      if (st.failed) { progress.textContent = ''; throw new Error(st.failed); }
      // Back with the old version: the new one did not get to serve.
      const rb = st.rolledBack;
      if (rb && (!before.rolledBack || rb.time !== before.rolledBack.time || rb.from !== before.rolledBack.from)) {
        progress.textContent = '';
        render(false);
        throw new Error(rolledBackText(rb));
      }
      progress.textContent = st.line || st.stage || '';
    }
    progress.textContent = '';
    throw new Error('Tolvern did not come back in time. Check the server.');
  });
  button.disabled = false;
}
