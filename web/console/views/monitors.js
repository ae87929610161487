// The monitors view: the list with each monitor's state, last check and
// uptime, the form for every kind of check, with the ping address of a
// heartbeat and its cron schedule, the request and answer settings of an
// http check and the status page's group, and a monitor's details: its
// recent checks, for a heartbeat the last run and the last ping's body, what
// a dns check expects, the certificate of a tls check's chain that expires
// first, whether going down opens an incident and its flap control (the
// retry interval, failures and successes in a row against their
// thresholds); and the badges of a
// public monitor with the Markdown that shows them. The server never shows a
// stored secret: an edit that leaves the secret empty sends MASK, which
// keeps it, and a target's password shows as *** and is kept when the
// target comes back so.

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
// The schedule of a checked monitor as the server applies it.
function checkPeriod(m) { return m.intervalS >= 10 ? m.intervalS : 60; }
function retryPeriod(m) { return m.retryIntervalS >= 10 ? Math.min(m.retryIntervalS, checkPeriod(m)) : checkPeriod(m); }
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
        tagList(m.tags),
        m.group ? h('span', { class: 'muted small' }, 'Group: ' + m.group) : null),
      monitorState(m, st),
      st && st.lastCheck ? h('span', {}, timeEl(st.lastCheck), m.kind !== 'heartbeat' ? h('span', { class: 'muted small' }, ' · ' + (st.lastMs || 0) + ' ms') : null) : 'never',
      st ? pct(st.uptime30) : 'no data',
      [h('button', { class: 'small', 'aria-label': 'Details: ' + m.name, onclick: () => monitorDetails(m) }, 'Details'),
        m.public && m.enabled ? h('button', { class: 'small', 'aria-label': 'Badges: ' + m.name, onclick: () => badgeDialog(m) }, 'Badges') : null,
        isAdmin() ? h('button', { class: 'small', 'aria-label': 'Edit: ' + m.name, onclick: () => monitorForm(m, ms) }, 'Edit') : null,
        isAdmin() ? h('button', { class: 'small danger', 'aria-label': 'Delete: ' + m.name, onclick: () => deleteResource('monitors', m, 'the monitor "' + m.name + '"', 'Its check history and uptime are lost, and its open alert is resolved.') }, 'Delete') : null],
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
// The request headers as the form edits them: one "Name: value" a line.
function headerLines(list) { return (list || []).map(x => x.name + ': ' + x.value).join('\n'); }
function headerList(text) {
  return text.split('\n').filter(l => l.trim()).map(l => {
    const at = l.indexOf(':');
    return at < 0 ? { name: l.trim(), value: '' } : { name: l.slice(0, at).trim(), value: l.slice(at + 1).trim() };
  });
}
// The request and answer settings of an http check.
function httpCheckFields(m, edit) {
  const auth = select('auth', [['', 'None'], ['basic', 'Basic (user name and password)'], ['bearer', 'Bearer token']], m.auth || '');
  const stored = edit && !!m.authSecret;
  const user = field('User name', h('input', { name: 'authUser', value: m.authUser || '', autocomplete: 'off' }));
  const secret = field('Password or token', h('input', { type: 'password', name: 'authSecret', value: '', autocomplete: 'new-password',
    placeholder: stored ? 'Leave empty to keep the stored secret' : '' }), 'Stored sealed and not shown again.');
  const jsonMatch = select('jsonMatch', [['equals', 'equals'], ['exists', 'exists']], m.jsonMatch || 'equals');
  const jsonValue = field('Expected value', h('input', { name: 'jsonValue', value: m.jsonValue || '', placeholder: 'ok' }));
  const sync = () => {
    user.hidden = auth.value !== 'basic';
    secret.hidden = auth.value === '';
    jsonValue.hidden = jsonMatch.value === 'exists';
  };
  auth.addEventListener('change', sync);
  jsonMatch.addEventListener('change', sync);
  sync();
  return [
    h('fieldset', {}, h('legend', {}, 'Request'),
      h('div', { class: 'grid2' },
        field('Method', select('method', ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'].map(x => [x, x]), m.method || 'GET')),
        field('Authentication', auth), user, secret),
      field('Headers', h('textarea', { name: 'headers', rows: 3, value: headerLines(m.headers), placeholder: 'Accept: application/json' }), 'One a line, as Name: value.'),
      field('Body', h('textarea', { name: 'body', rows: 3, value: m.body || '' })),
      checkField('Follow redirects (up to 10)', h('input', { type: 'checkbox', name: 'followRedirects', checked: !!m.followRedirects }))),
    h('fieldset', {}, h('legend', {}, 'Answer'),
      h('p', { class: 'muted small' }, 'The keyword:'),
      checkField('Ignore letter case', h('input', { type: 'checkbox', name: 'keywordIgnoreCase', checked: !!m.keywordIgnoreCase })),
      checkField('Must be absent', h('input', { type: 'checkbox', name: 'keywordAbsent', checked: !!m.keywordAbsent })),
      h('div', { class: 'grid2' },
        field('JSON pointer', h('input', { name: 'jsonPointer', value: m.jsonPointer || '', placeholder: '/status' })),
        field('JSON check', jsonMatch), jsonValue,
        field('Response time limit (ms)', h('input', { type: 'number', min: 0, name: 'maxResponseMs', value: m.maxResponseMs || 0 }), '0: no limit.'))),
  ];
}
function httpCheckBody(f, m, edit) {
  const auth = val(f, 'auth');
  return {
    method: val(f, 'method'), headers: headerList(f.elements.headers.value), body: f.elements.body.value,
    auth, authUser: auth === 'basic' ? val(f, 'authUser') : '',
    authSecret: auth ? (f.elements.authSecret.value || (edit && m.authSecret ? MASK : '')) : '',
    followRedirects: checked(f, 'followRedirects'), keywordIgnoreCase: checked(f, 'keywordIgnoreCase'), keywordAbsent: checked(f, 'keywordAbsent'),
    jsonPointer: val(f, 'jsonPointer'), jsonMatch: val(f, 'jsonMatch'), jsonValue: val(f, 'jsonValue'), maxResponseMs: num(f, 'maxResponseMs'),
  };
}
// `others` are the monitors listed, whose groups the group field offers.
function monitorForm(m, others) {
  const edit = !!m;
  m = m || { name: '', kind: 'http', target: '', intervalS: 60, timeoutS: 10, retries: 2, retryIntervalS: 0, successThreshold: 1, expect: '', keyword: '', warnDays: 14, graceS: 0, cron: '', timezone: '', policyId: '', severity: 'critical', public: false, allowPrivate: false, enabled: true, dnsType: '', dnsValues: [], dnsMatch: 'any', group: '' };
  const groups = [...new Set(list(others).map(o => o.group).filter(Boolean))].sort();
  const groupList = nextId('groups');
  const kind = select('kind', ['http', 'tcp', 'dns', 'tls', 'heartbeat'].map(k => [k, k]), m.kind);
  if (edit) kind.disabled = true;
  const only = (kinds, el) => { el.dataset.kinds = kinds.join(' '); return el; };
  const fields = [
    field('Name', h('input', { name: 'name', value: m.name, autofocus: true })),
    field('Kind', kind, edit ? 'The kind cannot change.' : null),
    only(['http', 'tcp', 'dns', 'tls'], field('Target', h('input', { name: 'target', value: m.target }), 'A URL for http, host:port for tcp, a name for dns and tls. A password in a URL shows as ***; left so, it is kept.')),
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
      only(['dns'], field('Record type', select('dnsType', DNS_TYPES, m.dnsType || ''))),
      only(['dns'], field('Expected values must be present', select('dnsMatch', [['any', 'Any of them'], ['all', 'All of them']], m.dnsMatch || 'any'))),
      only(['tls'], field('Warn days before expiry', h('input', { type: 'number', min: 1, name: 'warnDays', value: m.warnDays }), 'Counted to the first certificate of the chain to expire: the site\'s own, an intermediate or the root.')),
      only(['heartbeat'], field('Grace (seconds)', h('input', { type: 'number', min: 0, name: 'graceS', value: m.graceS }), 'Also the time a started job has to finish.'))),
    only(['heartbeat'], h('div', {}, h('div', { class: 'grid2' },
      field('Cron schedule', h('input', { name: 'cron', value: m.cron || '', placeholder: '*/15 9-17 * * 1-5', class: 'mono' }), 'Empty: a ping every interval. Else minute, hour, day of month, month, day of week: a ping is due at each of these times.'),
      timeZoneField(m.timezone || '')))),
    ...httpCheckFields(m, edit).map(el => only(['http'], el)),
    only(['dns'], field('Expected values', h('textarea', { name: 'dnsValues', rows: 3, value: list(m.dnsValues).join('\n') }),
      'One a line: an address, a host name, "10 mail.example.com" for MX, or the text of a TXT record. Leave empty to pass on any record.')),
    field('Escalation policy', select('policyId', policyOptions('None (broadcast only)'), m.policyId || '')),
    field('Tags', h('input', { name: 'tags', value: tagsText(m.tags), placeholder: 'db, web' }), 'Carried by its alerts, separated by commas: channels can choose alerts by them.'),
    incidentFields(m),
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
        retryIntervalS: k === 'heartbeat' ? 0 : num(f, 'retryIntervalS'), successThreshold: num(f, 'successThreshold'),
        expect: k === 'http' ? val(f, 'expect') : '', keyword: k === 'http' ? val(f, 'keyword') : '',
        warnDays: num(f, 'warnDays'), graceS: num(f, 'graceS'), token: m.token || '',
        cron: k === 'heartbeat' ? val(f, 'cron') : '', timezone: k === 'heartbeat' ? val(f, 'timezone') : '',
        policyId: val(f, 'policyId'), severity: val(f, 'severity'), public: checked(f, 'public'),
        allowPrivate: k !== 'heartbeat' && checked(f, 'allowPrivate'), enabled: checked(f, 'enabled'),
        tags: parseTagsText(val(f, 'tags')),
        ...(k === 'http' ? httpCheckBody(f, m, edit) : {}),
        dnsType: k === 'dns' ? val(f, 'dnsType') : '', dnsMatch: k === 'dns' ? val(f, 'dnsMatch') : '',
        dnsValues: k === 'dns' ? f.elements.dnsValues.value.split('\n').map(v => v.trim()).filter(v => v) : [],
        incident: val(f, 'incident'), incidentResolveS: val(f, 'incident') === 'auto' ? num(f, 'incidentResolveS') : (m.incidentResolveS || 0),
        group: val(f, 'group'),
      };
      const saved = await api(edit ? 'PUT' : 'POST', 'monitors' + (edit ? '/' + m.id : ''), body);
      notice('Monitor saved: ' + saved.name);
      render(false);
      if (!edit && saved.kind === 'heartbeat' && saved.token) {
        setTimeout(() => infoDialog('Ping address', [h('p', {}, 'Send a GET or POST to this address from the job you want to watch:'), h('pre', {}, pingAddress(saved)),
          h('pre', {}, 'curl -fsS ' + pingAddress(saved)), pingSignals(saved)]), 0);
      }
    },
  });
  const sync = () => d.el.querySelectorAll('[data-kinds]').forEach(el => { el.hidden = !el.dataset.kinds.split(' ').includes(kind.value); });
  kind.addEventListener('change', sync);
  sync();
}

// Whether going down opens an incident, and how long the monitor must stay
// up before that incident resolves itself (shown when it does).
function incidentFields(m) {
  const mode = select('incident', [['off', 'Off: an alert only'], ['auto', 'Opened when it goes down']], m.incident === 'auto' ? 'auto' : 'off');
  const resolve = field('Resolve after up (seconds)', h('input', { type: 'number', min: 60, max: 604800, name: 'incidentResolveS', value: m.incidentResolveS || 600 }),
    'The time its incident waits, unless someone has changed it by hand: then it is theirs to resolve.');
  const sync = () => { resolve.hidden = mode.value !== 'auto'; };
  mode.addEventListener('change', sync);
  sync();
  return h('div', { class: 'grid2' },
    field('Incident', mode, 'The incident is public when the monitor is; its severity follows the monitor\'s. Later failures join it while it is open.'),
    resolve);
}
// What the monitor's failures do to incidents, as its details say it.
function incidentSetting(m) {
  if (m.incident !== 'auto') return 'off: an alert only';
  return 'opened when it goes down, resolved after ' + runLength(m.incidentResolveS > 0 ? m.incidentResolveS : 600) + ' up';
}
// The field of an IANA zone name, offering the names the browser knows.
function timeZoneField(value) {
  const names = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
  const id = nextId('tz');
  const f = field('Time zone', h('input', { name: 'timezone', value, placeholder: 'UTC', list: id, autocomplete: 'off' }),
    'Of the schedule and of the times in its alerts; empty is UTC.');
  f.append(h('datalist', { id }, names.map(n => h('option', { value: n }))));
  return f;
}
// How a job tells its start, its failure and its exit status.
function pingSignals(m) {
  return h('p', { class: 'muted small' }, 'Add /start when the job begins, /fail when it fails, or its exit status (/0 is a success, any other number a failure). A POST body (its output) is kept, up to 10 KB: ',
    h('code', {}, 'curl -fsS --data-binary @job.log ' + pingAddress(m) + '/$?'));
}
// "45 s", "3 min 5 s", "2 h 4 min": the length of a run.
function runLength(s) {
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min' + (s % 60 ? ' ' + (s % 60) + ' s' : '');
  return Math.floor(s / 3600) + ' h' + (Math.floor(s / 60) % 60 ? ' ' + Math.floor(s / 60) % 60 + ' min' : '');
}
// The start and finish of a heartbeat's last run.
function heartbeatRun(run) {
  if (run.running) return badge('warn', 'running since ' + fmtTime(run.started));
  if (!run.finished) return run.started ? badge('neutral', 'started ' + fmtTime(run.started)) : 'no ping yet';
  const outcome = run.failure ? badge('bad', run.failure) : badge('ok', 'succeeded');
  const when = run.started ? 'started ' + fmtTime(run.started) + ', finished ' + fmtTime(run.finished) + ' (took ' + runLength(run.finished - run.started) + ')' : 'finished ' + fmtTime(run.finished);
  return h('span', {}, outcome, ' ', h('span', { class: 'muted small' }, when));
}
async function monitorDetails(m) {
  await act(async () => {
    const hb = m.kind === 'heartbeat';
    const [states, checks, run, cert] = await Promise.all([api('GET', 'monitor-states'), api('GET', 'monitors/' + m.id + '/checks'),
      hb ? api('GET', 'monitors/' + m.id + '/heartbeat') : null, m.kind === 'tls' ? api('GET', 'monitors/' + m.id + '/certificate') : null]);
    const st = states[m.id];
    const schedule = m.cron ? h('span', { class: 'mono' }, m.cron + ' (' + (m.timezone || 'UTC') + ')') : 'every ' + m.intervalS + ' s';
    const rows = list(checks).slice(0, 20).map(c => [fmtTime(c.time), [c.ok ? badge('ok', 'ok') : badge('bad', 'failed'),
      c.maintenance ? [' ', badge('neutral', 'in maintenance', 'maintenance')] : null],
      h('span', {}, c.detail || '', c.body ? h('details', {}, h('summary', {}, 'Body'), h('pre', {}, c.body)) : null)]);
    infoDialog(m.name, [
        h('dl', { class: 'props' },
          h('dt', {}, 'State'), h('dd', {}, monitorState(m, st)),
          st && st.since ? [h('dt', {}, 'Since'), h('dd', {}, fmtTime(st.since))] : null,
          h('dt', {}, 'Kind'), h('dd', {}, m.kind),
          hb ? [h('dt', {}, 'Ping address'), h('dd', { class: 'mono' }, m.token ? pingAddress(m) : '')] : [h('dt', {}, 'Target'), h('dd', { class: 'mono' }, m.target)],
          hb ? [h('dt', {}, 'Schedule'), h('dd', {}, schedule, m.graceS ? ', ' + m.graceS + ' s of grace' : '')] : null,
          hb ? null : [h('dt', {}, 'Check every'), h('dd', {}, checkPeriod(m) + ' s'),
            h('dt', {}, 'Retry every'), h('dd', {}, retryPeriod(m) + ' s')],
          h('dt', {}, 'Failures before down'), h('dd', {}, String(m.retries >= 1 ? m.retries : 2)),
          h('dt', {}, 'Successes before up'), h('dd', {}, String(m.successThreshold || 1)),
          h('dt', {}, 'Failures in a row'), h('dd', {}, String(st ? st.fails || 0 : 0)),
          h('dt', {}, 'Successes in a row'), h('dd', {}, String(st ? st.successes || 0 : 0)),
          h('dt', {}, 'Last check'), h('dd', {}, st && st.lastCheck ? fmtTime(st.lastCheck) : 'never'),
          h('dt', {}, 'Uptime (30 days)'), h('dd', {}, st ? pct(st.uptime30) : 'no data'),
          h('dt', {}, 'Incidents'), h('dd', {}, incidentSetting(m)),
          hb ? [h('dt', {}, 'Last run'), h('dd', {}, heartbeatRun(run))] : null),
        hb ? [h('h3', { class: 'section' }, 'Last ping\'s body'),
          run.body ? h('pre', { class: 'ping-body' }, run.body) : h('p', { class: 'muted' }, run.finished ? 'The last ping had no body.' : 'No ping yet.')] : null,
        m.kind === 'dns' ? [h('h3', { class: 'section' }, 'Records'), h('dl', { class: 'props' },
          h('dt', {}, 'Record type'), h('dd', {}, dnsTypeName(m.dnsType)),
          h('dt', {}, 'Expected'), h('dd', {}, list(m.dnsValues).length
            ? [(m.dnsMatch === 'all' ? 'all of ' : list(m.dnsValues).length > 1 ? 'any of ' : ''), h('ul', { class: 'plain' }, list(m.dnsValues).map(v => h('li', { class: 'mono' }, v)))]
            : 'any record'))] : null,
        m.kind === 'tls' ? [h('h3', { class: 'section' }, 'Certificate chain'), chainExpiry(cert),
          h('p', { class: 'muted small' }, 'The check fails ' + (m.warnDays > 0 ? m.warnDays : 14) + ' days before the first certificate of the chain expires, whichever it is.')] : null,
        h('h3', { class: 'section' }, 'Recent checks'),
        rows.length ? table('Recent checks', ['Time', 'Result', 'Detail'], rows) : h('p', { class: 'muted' }, 'No checks yet.')]);
  });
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
