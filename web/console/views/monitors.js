// The monitors view: the list with each monitor's state, last check and
// uptime, the details of one (its state, its schedule and flap control, its
// newest checks), and the form for every kind of check, with the ping
// address of a heartbeat.

// ---------------------------------------------------------------- monitors

function monitorState(m, st) {
  if (!m.enabled) return badge('neutral', 'Paused', 'pause');
  if (!st || st.status === 'pending' || !st.status) return badge('neutral', 'waiting for the first check');
  if (st.status === 'up') return badge('ok', 'up');
  if (st.status === 'down' && st.successes > 0) return h('span', {}, badge('bad', 'down'), h('span', { class: 'muted small' }, ' ' + recovering(m, st)));
  if (st.status === 'down') return h('span', {}, badge('bad', 'down'), st.detail ? h('span', { class: 'muted small' }, ' ' + st.detail) : null);
  return badge('neutral', st.status);
}
// A down monitor passing checks, short of its success threshold.
function recovering(m, st) { return 'passed ' + st.successes + ' of ' + (m.successThreshold || 1) + ' checks to be up'; }
function seconds(s) { return s + ' s'; }
// The effective schedule, as the server applies it.
function checkPeriod(m) { return m.kind === 'heartbeat' ? 15 : (m.intervalS >= 10 ? m.intervalS : 60); }
function retryPeriod(m) { return m.kind !== 'heartbeat' && m.retryIntervalS >= 10 ? Math.min(m.retryIntervalS, checkPeriod(m)) : checkPeriod(m); }
function pingAddress(m) { return origin() + '/api/v1/hb/' + m.token; }
async function monitorDetails(m) {
  await act(async () => {
    const [states, checks] = await Promise.all([api('GET', 'monitor-states'), api('GET', 'monitors/' + m.id + '/checks')]);
    const st = states[m.id] || {};
    const recent = list(checks).slice(0, 10);
    infoDialog(m.name, [
      h('dl', { class: 'props' },
        h('dt', {}, 'State'), h('dd', {}, monitorState(m, st)),
        h('dt', {}, 'Since'), h('dd', {}, fmtTime(st.since)),
        h('dt', {}, 'Failures in a row'), h('dd', {}, String(st.fails || 0)),
        h('dt', {}, 'Successes in a row'), h('dd', {}, String(st.successes || 0)),
        h('dt', {}, 'Check every'), h('dd', {}, seconds(checkPeriod(m))),
        h('dt', {}, 'Retry every'), h('dd', {}, seconds(retryPeriod(m))),
        h('dt', {}, 'Failures before down'), h('dd', {}, String(m.retries >= 1 ? m.retries : 2)),
        h('dt', {}, 'Successes before up'), h('dd', {}, String(m.successThreshold || 1))),
      h('h3', { class: 'section' }, 'Newest checks'),
      recent.length ? table('Newest checks', ['Time', 'Result', 'Took', 'Detail'], recent.map(c => [
        fmtTime(c.time), c.ok ? badge('ok', 'passed') : badge('bad', 'failed'), c.ms + ' ms', c.detail || ''])) :
        h('p', { class: 'muted' }, 'No checks yet.'),
    ]);
  });
}
async function viewMonitors() {
  setHeader('Monitors', isAdmin() ? 'Add monitor' : null, () => monitorForm());
  const [mons, states] = await Promise.all([api('GET', 'monitors'), api('GET', 'monitor-states')]);
  const ms = list(mons);
  if (!ms.length) return h('div', { class: 'list' }, emptyState('monitors', 'No monitors yet. Watch a web address, a port, a name, a certificate or a heartbeat.', isAdmin() ? 'Add monitor' : null, () => monitorForm()));
  return h('div', { class: 'list' }, table('Monitors', ['Monitor', 'State', 'Last check', 'Uptime (30 days)', ''], ms.map(m => {
    const st = states[m.id];
    return [
      h('div', { class: 'title-cell' }, h('strong', {}, m.name),
        h('span', { class: 'muted mono' }, m.kind + ' · ' + (m.kind === 'heartbeat' ? (m.token ? pingAddress(m) : '') : m.target))),
      monitorState(m, st),
      st && st.lastCheck ? h('span', {}, timeEl(st.lastCheck), m.kind !== 'heartbeat' ? h('span', { class: 'muted small' }, ' · ' + (st.lastMs || 0) + ' ms') : null) : 'never',
      st ? pct(st.uptime30) : 'no data',
      [h('button', { class: 'small', 'aria-label': 'Details: ' + m.name, onclick: () => monitorDetails(m) }, 'Details'),
        isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + m.name, onclick: () => monitorForm(m) }, 'Edit'),
        h('button', { class: 'small danger', 'aria-label': 'Delete: ' + m.name, onclick: () => deleteResource('monitors', m, 'the monitor "' + m.name + '"', 'Its check history and uptime are lost, and its open alert is resolved.') }, 'Delete')] : null],
    ];
  })));
}
function monitorForm(m) {
  const edit = !!m;
  m = m || { name: '', kind: 'http', target: '', intervalS: 60, timeoutS: 10, retries: 2, retryIntervalS: 0, successThreshold: 1, expect: '', keyword: '', warnDays: 14, graceS: 0, policyId: '', severity: 'critical', public: false, allowPrivate: false, enabled: true };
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
      only(['http', 'tcp', 'dns', 'tls'], field('Retry every (seconds)', h('input', { type: 'number', min: 0, name: 'retryIntervalS', value: m.retryIntervalS || '', placeholder: 'the interval' }),
        'While failing, until down: 10 up to the interval; empty: the interval.')),
      field('Successes before up', h('input', { type: 'number', min: 1, max: 10, name: 'successThreshold', value: m.successThreshold || 1 }),
        'Passed checks in a row that end a down: 1 to 10.'),
      field('Severity', select('severity', [['critical', 'critical'], ['warning', 'warning'], ['info', 'info']], m.severity || 'critical')),
      only(['http'], field('Expected status', h('input', { name: 'expect', value: m.expect, placeholder: '200-299' }))),
      only(['http'], field('Keyword', h('input', { name: 'keyword', value: m.keyword }))),
      only(['tls'], field('Warn days before expiry', h('input', { type: 'number', min: 1, name: 'warnDays', value: m.warnDays }))),
      only(['heartbeat'], field('Grace (seconds)', h('input', { type: 'number', min: 0, name: 'graceS', value: m.graceS })))),
    field('Escalation policy', select('policyId', policyOptions('None (broadcast only)'), m.policyId || '')),
    only(['heartbeat'], edit && m.token ? field('Ping address', h('input', { readonly: true, value: pingAddress(m), class: 'mono' })) : h('p', { class: 'muted small' }, 'The ping address is shown once the monitor is saved.')),
    checkField('Show on the public status page', h('input', { type: 'checkbox', name: 'public', checked: m.public })),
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
        retryIntervalS: k === 'heartbeat' ? 0 : num(f, 'retryIntervalS'), successThreshold: num(f, 'successThreshold'),
        expect: k === 'http' ? val(f, 'expect') : '', keyword: k === 'http' ? val(f, 'keyword') : '',
        warnDays: num(f, 'warnDays'), graceS: num(f, 'graceS'), token: m.token || '',
        policyId: val(f, 'policyId'), severity: val(f, 'severity'), public: checked(f, 'public'),
        allowPrivate: k !== 'heartbeat' && checked(f, 'allowPrivate'), enabled: checked(f, 'enabled'),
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
