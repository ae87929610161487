// The monitors view: the list with each monitor's state, last check and
// uptime, a monitor's details (what a dns check expects, the certificate of
// a tls check's chain that expires first), and the form for every kind of
// check, with the ping address of a heartbeat.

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
      [h('button', { class: 'small', 'aria-label': 'Details: ' + m.name, onclick: () => monitorDetails(m, st) }, 'Details'),
      isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + m.name, onclick: () => monitorForm(m) }, 'Edit'),
        h('button', { class: 'small danger', 'aria-label': 'Delete: ' + m.name, onclick: () => deleteResource('monitors', m, 'the monitor "' + m.name + '"', 'Its check history and uptime are lost, and its open alert is resolved.') }, 'Delete')] : null],
    ];
  })));
}
const DNS_TYPES = [['', 'Addresses (A and AAAA)'], ['A', 'A'], ['AAAA', 'AAAA'], ['CNAME', 'CNAME'], ['MX', 'MX'], ['NS', 'NS'], ['TXT', 'TXT']];
function dnsTypeName(t) { const o = DNS_TYPES.find(([v]) => v === (t || '')); return o ? o[1] : t; }
const CERT_ROLES = { leaf: 'the site\'s own certificate', intermediate: 'an intermediate certificate', root: 'the root certificate' };
// The certificate of a tls monitor's chain that expires first, as its last
// check saw it.
function chainExpiry(c) {
  if (!c || !c.subject) return h('p', { class: 'muted' }, 'No certificate seen yet.');
  const left = Math.floor((c.notAfter - Date.now() / 1000) / 86400);
  const when = left < 0 ? 'expired ' + (-left) + (left === -1 ? ' day' : ' days') + ' ago' : 'in ' + left + (left === 1 ? ' day' : ' days');
  return h('dl', { class: 'props' },
    h('dt', {}, 'Expires first'), h('dd', {}, fmtDate(c.notAfter), h('span', { class: 'muted small' }, ' · ' + when)),
    h('dt', {}, 'Certificate'), h('dd', {}, h('span', { class: 'mono' }, c.subject), h('span', { class: 'muted small' }, ' · ' + (CERT_ROLES[c.role] || c.role))),
    h('dt', {}, 'Chain'), h('dd', {}, c.length + (c.length === 1 ? ' certificate' : ' certificates') + (c.verified ? ', verified' : ', as presented: it did not verify')),
    h('dt', {}, 'Seen'), h('dd', {}, fmtTime(c.checked)));
}
async function monitorDetails(m, st) {
  await act(async () => {
    const props = [
      h('dt', {}, 'State'), h('dd', {}, monitorState(m, st)),
      h('dt', {}, 'Kind'), h('dd', {}, m.kind),
      m.kind !== 'heartbeat' ? [h('dt', {}, 'Target'), h('dd', { class: 'mono' }, m.target)] : null,
      h('dt', {}, 'Last check'), h('dd', {}, st && st.lastCheck ? fmtTime(st.lastCheck) : 'never'),
    ];
    const body = [h('dl', { class: 'props' }, props)];
    if (m.kind === 'dns') {
      const values = list(m.dnsValues);
      body.push(h('h3', { class: 'section' }, 'Records'), h('dl', { class: 'props' },
        h('dt', {}, 'Record type'), h('dd', {}, dnsTypeName(m.dnsType)),
        h('dt', {}, 'Expected'), h('dd', {}, values.length
          ? [(m.dnsMatch === 'all' ? 'all of ' : values.length > 1 ? 'any of ' : ''), h('ul', { class: 'plain' }, values.map(v => h('li', { class: 'mono' }, v)))]
          : 'any record')));
    }
    if (m.kind === 'tls') {
      const c = await api('GET', 'monitors/' + m.id + '/certificate');
      body.push(h('h3', { class: 'section' }, 'Certificate chain'), chainExpiry(c),
        h('p', { class: 'muted small' }, 'The check fails ' + (m.warnDays > 0 ? m.warnDays : 14) + ' days before the first certificate of the chain expires, whichever it is.'));
    }
    infoDialog(m.name, body);
  });
}
function monitorForm(m) {
  const edit = !!m;
  m = m || { name: '', kind: 'http', target: '', intervalS: 60, timeoutS: 10, retries: 2, expect: '', keyword: '', warnDays: 14, graceS: 0, policyId: '', severity: 'critical', public: false, allowPrivate: false, enabled: true, dnsType: '', dnsValues: [], dnsMatch: 'any' };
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
      only(['dns'], field('Record type', select('dnsType', DNS_TYPES, m.dnsType || ''))),
      only(['dns'], field('Expected values must be present', select('dnsMatch', [['any', 'Any of them'], ['all', 'All of them']], m.dnsMatch || 'any'))),
      only(['tls'], field('Warn days before expiry', h('input', { type: 'number', min: 1, name: 'warnDays', value: m.warnDays }), 'Counted to the first certificate of the chain to expire: the site\'s own, an intermediate or the root.')),
      only(['heartbeat'], field('Grace (seconds)', h('input', { type: 'number', min: 0, name: 'graceS', value: m.graceS })))),
    only(['dns'], field('Expected values', h('textarea', { name: 'dnsValues', rows: 3, value: list(m.dnsValues).join('\n') }),
      'One a line: an address, a host name, "10 mail.example.com" for MX, or the text of a TXT record. Leave empty to pass on any record.')),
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
        expect: k === 'http' ? val(f, 'expect') : '', keyword: k === 'http' ? val(f, 'keyword') : '',
        warnDays: num(f, 'warnDays'), graceS: num(f, 'graceS'), token: m.token || '',
        policyId: val(f, 'policyId'), severity: val(f, 'severity'), public: checked(f, 'public'),
        allowPrivate: k !== 'heartbeat' && checked(f, 'allowPrivate'), enabled: checked(f, 'enabled'),
        dnsType: k === 'dns' ? val(f, 'dnsType') : '', dnsMatch: k === 'dns' ? val(f, 'dnsMatch') : '',
        dnsValues: k === 'dns' ? f.elements.dnsValues.value.split('\n').map(v => v.trim()).filter(v => v) : [],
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
