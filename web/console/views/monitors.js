// The monitors view: the list with each monitor's state, last check and
// uptime, and the form for every kind of check, with the ping address of a
// heartbeat and the status page's group; and the badges of a public monitor
// with the Markdown that shows them.

// ---------------------------------------------------------------- monitors

function monitorState(m, st) {
  if (!m.enabled) return badge('neutral', 'Paused', 'pause');
  if (!st || st.status === 'pending' || !st.status) return badge('neutral', 'waiting for the first check');
  if (st.status === 'up') return badge('ok', 'up');
  if (st.status === 'down') return h('span', {}, badge('bad', 'down'), st.detail ? h('span', { class: 'muted small' }, ' ' + st.detail) : null);
  return badge('neutral', st.status);
}
function pingAddress(m) { return origin() + '/api/v1/hb/' + m.token; }
async function viewMonitors() {
  let ms = [];
  setHeader('Monitors', isAdmin() ? 'Add monitor' : null, () => monitorForm(null, ms));
  const [mons, states] = await Promise.all([api('GET', 'monitors'), api('GET', 'monitor-states')]);
  ms = list(mons);
  if (!ms.length) return h('div', { class: 'list' }, emptyState('monitors', 'No monitors yet. Watch a web address, a port, a name, a certificate or a heartbeat.', isAdmin() ? 'Add monitor' : null, () => monitorForm()));
  return h('div', { class: 'list' }, table('Monitors', ['Monitor', 'State', 'Last check', 'Uptime (30 days)', ''], ms.map(m => {
    const st = states[m.id];
    return [
      h('div', { class: 'title-cell' }, h('strong', {}, m.name),
        h('span', { class: 'muted mono' }, m.kind + ' · ' + (m.kind === 'heartbeat' ? (m.token ? pingAddress(m) : '') : m.target)),
        m.group ? h('span', { class: 'muted small' }, 'Group: ' + m.group) : null),
      monitorState(m, st),
      st && st.lastCheck ? h('span', {}, timeEl(st.lastCheck), m.kind !== 'heartbeat' ? h('span', { class: 'muted small' }, ' · ' + (st.lastMs || 0) + ' ms') : null) : 'never',
      st ? pct(st.uptime30) : 'no data',
      [m.public && m.enabled ? h('button', { class: 'small', 'aria-label': 'Badges: ' + m.name, onclick: () => badgeDialog(m) }, 'Badges') : null,
        isAdmin() ? h('button', { class: 'small', 'aria-label': 'Edit: ' + m.name, onclick: () => monitorForm(m, ms) }, 'Edit') : null,
        isAdmin() ? h('button', { class: 'small danger', 'aria-label': 'Delete: ' + m.name, onclick: () => deleteResource('monitors', m, 'the monitor "' + m.name + '"', 'Its check history and uptime are lost, and its open alert is resolved.') }, 'Delete') : null],
    ];
  })));
}
// `others` are the monitors listed, whose groups the group field offers.
function monitorForm(m, others) {
  const edit = !!m;
  m = m || { name: '', kind: 'http', target: '', intervalS: 60, timeoutS: 10, retries: 2, expect: '', keyword: '', warnDays: 14, graceS: 0, policyId: '', severity: 'critical', public: false, allowPrivate: false, enabled: true, group: '' };
  const groups = [...new Set(list(others).map(o => o.group).filter(Boolean))].sort();
  const groupList = nextId('groups');
  const kind = select('kind', ['http', 'tcp', 'dns', 'tls', 'heartbeat'].map(k => [k, k]), m.kind);
  if (edit) kind.disabled = true;
  const only = (kinds, el) => { el.dataset.kinds = kinds.join(' '); return el; };
  const fields = [
    field('Name', h('input', { name: 'name', value: m.name, autofocus: true })),
    field('Kind', kind, edit ? 'The kind cannot change.' : null),
    only(['http', 'tcp', 'dns', 'tls'], field('Target', h('input', { name: 'target', value: m.target }), 'A URL for http, host:port for tcp, a name for dns and tls.')),
    h('div', { class: 'grid2' },
      field('Interval (seconds)', h('input', { type: 'number', min: 10, name: 'intervalS', value: m.intervalS })),
      field('Timeout (seconds)', h('input', { type: 'number', min: 1, max: 120, name: 'timeoutS', value: m.timeoutS })),
      field('Failures before down', h('input', { type: 'number', min: 1, name: 'retries', value: m.retries })),
      field('Severity', select('severity', [['critical', 'critical'], ['warning', 'warning'], ['info', 'info']], m.severity || 'critical')),
      only(['http'], field('Expected status', h('input', { name: 'expect', value: m.expect, placeholder: '200-299' }))),
      only(['http'], field('Keyword', h('input', { name: 'keyword', value: m.keyword }))),
      only(['tls'], field('Warn days before expiry', h('input', { type: 'number', min: 1, name: 'warnDays', value: m.warnDays }))),
      only(['heartbeat'], field('Grace (seconds)', h('input', { type: 'number', min: 0, name: 'graceS', value: m.graceS })))),
    field('Escalation policy', select('policyId', policyOptions('None (broadcast only)'), m.policyId || '')),
    only(['heartbeat'], edit && m.token ? field('Ping address', h('input', { readonly: true, value: pingAddress(m), class: 'mono' })) : h('p', { class: 'muted small' }, 'The ping address is shown once the monitor is saved.')),
    checkField('Show on the public status page', h('input', { type: 'checkbox', name: 'public', checked: m.public })),
    field('Group on the status page', h('input', { name: 'group', value: m.group || '', list: groupList, placeholder: 'None' }),
      'Public monitors of one group are shown together, in a section of their own.'),
    h('datalist', { id: groupList }, groups.map(g => h('option', { value: g }))),
    only(['http', 'tcp', 'dns', 'tls'], checkField('Allow private network addresses', h('input', { type: 'checkbox', name: 'allowPrivate', checked: m.allowPrivate }))),
    checkField('Enabled', h('input', { type: 'checkbox', name: 'enabled', checked: m.enabled })),
  ];
  const d = formDialog({
    title: edit ? 'Edit monitor' : 'Add monitor', fields,
    submit: async f => {
      const k = edit ? m.kind : val(f, 'kind');
      const body = {
        name: val(f, 'name'), kind: k, target: k === 'heartbeat' ? '' : val(f, 'target'),
        intervalS: num(f, 'intervalS'), timeoutS: num(f, 'timeoutS'), retries: num(f, 'retries'),
        expect: k === 'http' ? val(f, 'expect') : '', keyword: k === 'http' ? val(f, 'keyword') : '',
        warnDays: num(f, 'warnDays'), graceS: num(f, 'graceS'), token: m.token || '',
        policyId: val(f, 'policyId'), severity: val(f, 'severity'), public: checked(f, 'public'),
        allowPrivate: k !== 'heartbeat' && checked(f, 'allowPrivate'), enabled: checked(f, 'enabled'),
        group: val(f, 'group'),
      };
      const saved = await api(edit ? 'PUT' : 'POST', 'monitors' + (edit ? '/' + m.id : ''), body);
      notice('Monitor saved: ' + saved.name);
      render(false);
      if (!edit && saved.kind === 'heartbeat' && saved.token) {
        setTimeout(() => infoDialog('Ping address', [h('p', {}, 'Send a GET or POST to this address from the job you want to watch:'), h('pre', {}, pingAddress(saved)),
          h('pre', {}, 'curl -fsS ' + pingAddress(saved))]), 0);
      }
    },
  });
  const sync = () => d.el.querySelectorAll('[data-kinds]').forEach(el => { el.hidden = !el.dataset.kinds.split(' ').includes(kind.value); });
  kind.addEventListener('change', sync);
  sync();
}

// The badges of a public monitor, each shown and with the Markdown that
// puts it in a README.
function badgeDialog(m) {
  const kinds = [['status', 'Status'], ['uptime', 'Uptime over 30 days'], ['response', 'Average response over 30 days']];
  infoDialog('Badges: ' + m.name, [
    h('p', {}, 'Anyone can load these images; they show only what the status page shows. Uptime and response take ?days=1 to 90.'),
    kinds.map(([kind, text]) => {
      const url = origin() + '/badge/' + encodeURIComponent(m.id) + '/' + kind + '.svg';
      return h('div', { class: 'field' },
        h('img', { src: url, alt: m.name + ': ' + text.toLowerCase(), height: 20 }),
        field(text + ' (Markdown)', h('input', { readonly: true, class: 'mono', value: '![' + m.name + ' ' + kind + '](' + url + ')' })));
    }),
  ]);
}
