// The account view: who is signed in, the API keys, and for an
// administrator the software-update card that starts an update, waits for
// the server to come back with the new version (or with the old one, rolled
// back, and why), and lists the last installations.

// ---------------------------------------------------------------- account

async function viewAccount() {
  setHeader('Account');
  const keys = list(await api('GET', 'apikeys'));
  let update = null;
  if (isAdmin()) update = await updateCard();
  return h('div', { class: 'cards' },
    h('section', { class: 'card' }, h('h2', { style: 'margin-bottom:.6rem' }, 'You'),
      h('dl', { class: 'props' }, h('dt', {}, 'Name'), h('dd', {}, S.me.name), h('dt', {}, 'E-mail'), h('dd', {}, S.me.email),
        h('dt', {}, 'Role'), h('dd', {}, S.me.role === 'admin' ? 'administrator' : 'member'),
        h('dt', {}, 'Personal topic'), h('dd', {}, h('code', {}, S.me.topic))),
      h('p', { class: 'section' }, h('button', { onclick: () => passwordForm(S.me) }, 'Change password'))),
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
