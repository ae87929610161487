// The alerts view: the list with its filter, acknowledging and resolving,
// an alert's details with its timeline, and raising an alert by hand.
// alertStatus() and timeline() serve the incidents view, policyOptions() the
// monitors view.

// ---------------------------------------------------------------- alerts

function alertStatus(a) {
  if (a.status === 'firing') return badge('bad', 'firing', 'alerts');
  if (a.status === 'acked') return badge('warn', 'acknowledged' + (a.ackedBy ? ' by ' + a.ackedBy : ''), 'ok');
  if (a.status === 'resolved') return badge('ok', 'resolved');
  return badge('neutral', a.status);
}

async function viewAlerts() {
  setHeader('Alerts', 'Raise alert', raiseAlertForm);
  const alerts = list(await api('GET', 'alerts?status=' + encodeURIComponent(S.alertFilter)));
  const filter = h('div', { class: 'seg', role: 'group', 'aria-label': 'Show alerts' },
    [['open', 'Open'], ['resolved', 'Resolved'], ['all', 'All']].map(([v, t]) =>
      h('button', { 'aria-pressed': S.alertFilter === v ? 'true' : 'false', onclick: () => { S.alertFilter = v; render(false); } }, t)));
  const body = alerts.length === 0
    ? emptyState('ok', { open: 'No open alerts. All quiet.', resolved: 'No resolved alerts.', all: 'No alerts yet.' }[S.alertFilter] || 'No alerts.')
    : table('Alerts', ['Severity', 'Alert', 'Status', 'Started', ''], alerts.map(a => [
      severityBadge(a.severity),
      h('div', { class: 'title-cell' }, h('strong', {}, a.summary),
        a.detail ? h('span', { class: 'muted' }, a.detail) : null,
        a.count > 1 ? h('span', { class: 'muted small' }, ' · seen ' + a.count + ' times') : null,
        tagList(a.tags)),
      alertStatus(a),
      timeEl(a.created),
      [
        a.status === 'firing' ? h('button', { class: 'small', 'aria-label': 'Acknowledge: ' + a.summary, onclick: () => ackAlert(a) }, 'Acknowledge') : null,
        a.status !== 'resolved' ? h('button', { class: 'small', 'aria-label': 'Resolve: ' + a.summary, onclick: () => resolveAlert(a) }, 'Resolve') : null,
        h('button', { class: 'small', 'aria-label': 'Details: ' + a.summary, onclick: () => alertDetails(a.id) }, 'Details'),
      ],
    ]));
  return h('div', {}, h('div', { class: 'toolbar' }, filter), h('div', { class: 'list' }, body));
}
function ackAlert(a) {
  return act(async () => { await api('POST', 'alerts/' + a.id + '/ack'); notice('Acknowledged: ' + a.summary); render(false); });
}
function resolveAlert(a) {
  return act(async () => { await api('POST', 'alerts/' + a.id + '/resolve'); notice('Resolved: ' + a.summary); render(false); });
}
function timeline(events) {
  const ev = list(events);
  if (!ev.length) return h('p', { class: 'muted' }, 'Nothing recorded yet.');
  return h('ol', { class: 'timeline' }, ev.map(e => h('li', {},
    h('div', { class: 'meta' }, fmtTime(e.time), ' · ', e.actor || 'tolvern', e.kind ? ' · ' + e.kind : ''),
    h('div', {}, e.text))));
}
async function alertDetails(id) {
  await act(async () => {
    const a = await api('GET', 'alerts/' + id);
    const foot = [];
    let d;
    const after = fn => async () => { d.close(); await fn(); };
    if (a.status === 'firing') {
      foot.push(h('button', { type: 'button', onclick: after(() => act(async () => {
        await api('POST', 'alerts/' + a.id + '/snooze', { minutes: 30 }); notice('Snoozed for 30 minutes: ' + a.summary); render(false);
      })) }, 'Snooze 30 minutes'));
    }
    if (a.status !== 'resolved' && !a.incidentId) {
      foot.push(h('button', { type: 'button', onclick: after(() => declareForm({ title: a.summary, alertIds: [a.id] })) }, 'Declare incident'));
    }
    if (a.status === 'firing') foot.push(h('button', { type: 'button', onclick: after(() => ackAlert(a)) }, 'Acknowledge'));
    if (a.status !== 'resolved') foot.push(h('button', { type: 'button', class: 'primary', onclick: after(() => resolveAlert(a)) }, 'Resolve'));
    const pol = a.policyId ? (policyName(a.policyId) || a.policyId) : 'None (broadcast only)';
    d = openDialog({
      title: a.summary,
      body: [
        h('dl', { class: 'props' },
          h('dt', {}, 'Status'), h('dd', {}, alertStatus(a)),
          h('dt', {}, 'Severity'), h('dd', {}, severityBadge(a.severity)),
          a.detail ? [h('dt', {}, 'Detail'), h('dd', {}, a.detail)] : null,
          h('dt', {}, 'Source'), h('dd', {}, a.source || ''),
          list(a.tags).length ? [h('dt', {}, 'Tags'), h('dd', {}, tagList(a.tags))] : null,
          h('dt', {}, 'Key'), h('dd', { class: 'mono' }, a.key),
          h('dt', {}, 'Policy'), h('dd', {}, pol),
          h('dt', {}, 'Started'), h('dd', {}, fmtTime(a.created)),
          h('dt', {}, 'Seen'), h('dd', {}, (a.count || 1) + (a.count === 1 ? ' time' : ' times')),
          a.incidentId ? [h('dt', {}, 'Incident'), h('dd', {}, h('a', { href: '#incidents/' + a.incidentId, onclick: () => d.close() }, 'Open the incident'))] : null),
        h('h3', { class: 'section' }, 'Timeline'), timeline(a.timeline)],
      foot,
    });
  });
}
function policyOptions(none) { return [['', none || 'None']].concat(S.policies.map(p => [p.id, p.name])); }
function raiseAlertForm() {
  formDialog({
    title: 'Raise alert', submitLabel: 'Raise alert',
    fields: [
      field('Summary', h('input', { name: 'summary', required: true, autofocus: true })),
      field('Detail', h('textarea', { name: 'detail', rows: 3 })),
      h('div', { class: 'grid2' },
        field('Severity', select('severity', [['critical', 'critical'], ['warning', 'warning'], ['info', 'info']], 'warning')),
        field('Escalation policy', select('policy', policyOptions('None (broadcast only)'), ''))),
    ],
    submit: async f => {
      if (!val(f, 'summary')) throw new Error('Write a summary.');
      await api('POST', 'alerts', { key: 'manual-' + Date.now(), summary: val(f, 'summary'), detail: val(f, 'detail'), severity: val(f, 'severity'), policy: val(f, 'policy'), source: 'manual' });
      notice('Alert raised: ' + val(f, 'summary'));
      render(false);
    },
  });
}
