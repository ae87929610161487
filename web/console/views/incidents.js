// The incidents view: the list, declaring an incident (also from an
// alert's details), and an incident's page with its summary, timeline,
// comments, post-mortem, response roles, the status change dialog, and what
// the status page shows of it. A comment or a status change's note goes on
// the status page only when "Post on the status page" is ticked.
// userOptions() serves the on-call view.

// ---------------------------------------------------------------- incidents

const INC_STATUS = ['investigating', 'identified', 'monitoring', 'resolved'];
function incidentStatus(s) { return s === 'resolved' ? badge('ok', s) : badge('warn', s, 'wait'); }
function userOptions(none) { return [['', none]].concat(S.users.map(u => [u.id, u.name])); }
// An incident the system declared when a monitor went down: whether it is
// still the system's to move and resolve, or has been taken over by hand.
function automaticBadge(inc) { return inc.automatic.takenOver ? badge('neutral', 'taken over', 'users') : badge('accent', 'automatic', 'monitors'); }
function automaticCard(inc, monitorName) {
  const a = inc.automatic;
  const what = a.takenOver ? 'Taken over: it was changed by hand, so the system still notes what the monitor does but no longer changes its status or resolves it.'
    : inc.status === 'resolved' ? 'Resolved by the system once the monitor had stayed up.'
      : a.resolveAt ? 'Resolves itself by ' + fmtTime(a.resolveAt) + ' if the monitor stays up. Any change by hand takes it over.'
        : 'Moves to monitoring when the monitor is up again and resolves itself once it has stayed up. Any change by hand takes it over.';
  return h('section', { class: 'card section', 'aria-labelledby': 'auh' }, h('h2', { id: 'auh', style: 'margin-bottom:.5rem' }, 'Opened automatically'),
    h('p', {}, 'Declared by the system when ', monitorName ? ['the monitor ', h('strong', {}, monitorName)] : 'a monitor since deleted', ' went down.'),
    h('p', { class: 'muted small' }, what));
}

function declareForm(pre) {
  pre = pre || {};
  formDialog({
    title: 'Declare incident', submitLabel: 'Declare incident',
    fields: [
      field('Title', h('input', { name: 'title', value: pre.title || '', autofocus: true })),
      h('div', { class: 'grid2' },
        field('Severity', select('severity', [['sev1', 'sev1 (critical)'], ['sev2', 'sev2 (major)'], ['sev3', 'sev3 (minor)']], 'sev2')),
        field('Lead', select('lead', userOptions('Me'), ''))),
      field('Summary', h('textarea', { name: 'summary', rows: 3 })),
      pre.alertIds && pre.alertIds.length ? h('p', { class: 'muted small' }, 'Linked alert: ' + pre.title) : null,
    ],
    submit: async f => {
      if (!val(f, 'title')) throw new Error('Write a title.');
      const inc = await api('POST', 'incidents', { title: val(f, 'title'), severity: val(f, 'severity'), summary: val(f, 'summary'), lead: val(f, 'lead'), alertIds: pre.alertIds || [] });
      notice('Incident declared: ' + inc.title);
      location.hash = '#incidents/' + inc.id;
    },
  });
}

async function viewIncidents(arg) {
  if (arg) return incidentDetail(arg);
  setHeader('Incidents', 'Declare incident', () => declareForm());
  const incs = list(await api('GET', 'incidents'));
  if (!incs.length) return h('div', { class: 'list' }, emptyState('incidents', 'No incidents. Declare one when something needs a coordinated response.', 'Declare incident', () => declareForm()));
  return h('div', { class: 'list' }, table('Incidents', ['Severity', 'Incident', 'Public', 'Status', 'Lead', 'Started'], incs.map(i => [
    severityBadge(i.severity),
    h('span', {}, h('a', { href: '#incidents/' + i.id }, h('strong', {}, i.title)), i.automatic ? [' ', automaticBadge(i)] : null),
    i.public ? badge('accent', 'public', 'eye') : badge('neutral', 'internal', 'lock'),
    incidentStatus(i.status),
    userName(i.lead) || h('span', { class: 'muted' }, 'nobody'),
    timeEl(i.created),
  ])));
}

async function incidentDetail(id) {
  const inc = await api('GET', 'incidents/' + encodeURIComponent(id));
  const linked = list(inc.alertIds).length ? list(await api('GET', 'alerts?status=all&limit=500')).filter(a => inc.alertIds.includes(a.id)) : [];
  const monitorName = inc.automatic ? await api('GET', 'monitors').then(ms => (list(ms).find(m => m.id === inc.automatic.monitorId) || {}).name, () => '') : '';
  setHeader(inc.title);
  const patch = async (body, what) => act(async () => {
    await api('PATCH', 'incidents/' + inc.id, body);
    notice('Saved: ' + what);
    render(false);
  });
  const sel = (label, name, options, value) => {
    const s = select(name, options, value);
    s.addEventListener('change', () => patch({ [name]: s.value }, label.toLowerCase()));
    return field(label, s);
  };
  // A status change asks for a note and whether the note goes on the status
  // page; the change itself always does (for a public incident).
  const statusSel = select('status', INC_STATUS.map(s => [s, s]), inc.status);
  statusSel.addEventListener('change', () => {
    const to = statusSel.value;
    statusSel.value = inc.status;
    statusDialog(inc, to);
  });
  const pub = h('input', { type: 'checkbox', name: 'public', checked: inc.public });
  pub.addEventListener('change', () => patch({ public: pub.checked }, pub.checked ? 'shown on the status page' : 'hidden from the status page'));
  const summary = h('textarea', { name: 'summary', rows: 4, value: inc.summary || '' });
  const pm = h('textarea', { name: 'postmortem', rows: 12, value: inc.postmortem || '' });
  const comment = h('input', { name: 'comment', placeholder: 'Write a comment and press Enter' });
  const onPage = h('input', { type: 'checkbox', name: 'commentPublic' });
  const postComment = () => act(async () => {
    const text = comment.value.trim();
    if (!text) return;
    const shown = onPage.checked;
    await api('POST', 'incidents/' + inc.id + '/comments', { text, public: shown });
    // The next comment starts internal again.
    comment.value = '';
    onPage.checked = false;
    notice(shown ? 'Comment posted, also on the status page' : 'Comment posted');
    render(false);
  });
  comment.addEventListener('keydown', e => { if (e.key === 'Enter') { e.preventDefault(); postComment(); } });
  const fill = () => act(async () => {
    if (pm.value.trim() && !await confirmBox('Replace the post-mortem?', 'The text in the editor is replaced by the template. What you wrote there and have not saved is lost.', 'Replace text')) return;
    const r = await api('POST', 'incidents/' + inc.id + '/postmortem-template');
    pm.value = r.template || '';
    pm.focus();
  });
  const del = () => act(async () => {
    if (!await confirmBox('Delete incident?', 'Deleting "' + inc.title + '" removes it, its timeline, its comments and its post-mortem for good.', 'Delete incident')) return;
    await api('DELETE', 'incidents/' + inc.id);
    notice('Incident deleted: ' + inc.title);
    location.hash = '#incidents';
  });
  return h('div', {},
    h('p', {}, h('a', { href: '#incidents' }, '← All incidents')),
    h('div', { class: 'row', style: 'margin-bottom:1rem' }, severityBadge(inc.severity), incidentStatus(inc.status),
      inc.public ? badge('accent', 'public', 'eye') : badge('neutral', 'internal', 'lock'),
      inc.automatic ? automaticBadge(inc) : null,
      h('span', { class: 'muted small' }, 'Started ' + fmtTime(inc.created) + (inc.resolved ? ' · resolved ' + fmtTime(inc.resolved) : ''))),
    h('div', { class: 'detail-grid' },
      h('div', {},
        h('section', { class: 'card', 'aria-labelledby': 'sumh' }, h('h2', { id: 'sumh' }, 'Summary'),
          quietField('Summary', summary),
          h('button', { onclick: () => patch({ summary: summary.value }, 'summary') }, 'Save summary')),
        h('section', { class: 'card section', 'aria-labelledby': 'tlh' }, h('h2', { id: 'tlh' }, 'Timeline'),
          timeline(inc.timeline),
          h('div', { class: 'row' }, h('label', { class: 'sr', for: 'cmt' }, 'Comment'), Object.assign(comment, { id: 'cmt', style: 'flex:1' }),
            h('button', { onclick: postComment }, 'Post comment')),
          Object.assign(checkField('Post on the status page', onPage), { style: 'margin:.5rem 0 0' })),
        h('section', { class: 'card section', 'aria-labelledby': 'pubh' }, h('h2', { id: 'pubh' }, 'On the status page'),
          h('p', { class: 'muted small' }, inc.public
            ? 'What visitors of the status page read: the declaration, status changes, and the notes and comments posted there. Names are never shown.'
            : 'The incident is internal: none of this is shown until it is put on the public status page.'),
          timeline(inc.publicTimeline)),
        h('section', { class: 'card section', 'aria-labelledby': 'pmh' }, h('h2', { id: 'pmh' }, 'Post-mortem'),
          quietField('Post-mortem', pm),
          h('div', { class: 'row' }, h('button', { onclick: () => patch({ postmortem: pm.value }, 'post-mortem') }, 'Save post-mortem'),
            h('button', { onclick: fill }, 'Fill from template')))),
      h('div', {},
        h('section', { class: 'card', 'aria-labelledby': 'rh' }, h('h2', { id: 'rh', style: 'margin-bottom:.6rem' }, 'Response'),
          field('Status', statusSel),
          sel('Severity', 'severity', [['sev1', 'sev1'], ['sev2', 'sev2'], ['sev3', 'sev3']], inc.severity),
          sel('Lead', 'lead', userOptions('Nobody'), inc.lead || ''),
          sel('Communications lead', 'comms', userOptions('Nobody'), inc.comms || ''),
          checkField('Show on the public status page', pub)),
        inc.automatic ? automaticCard(inc, monitorName) : null,
        list(inc.alertIds).length ? h('section', { class: 'card section', 'aria-labelledby': 'lah' }, h('h2', { id: 'lah', style: 'margin-bottom:.5rem' }, 'Linked alerts'),
          linked.length ? h('ul', { class: 'ordered' }, linked.map(a => h('li', {}, h('span', {}, a.summary), alertStatus(a))))
            : h('p', { class: 'muted small' }, list(inc.alertIds).length + (inc.alertIds.length === 1 ? ' alert' : ' alerts') + ' linked when it was declared')) : null,
        isAdmin() ? h('div', { class: 'section' }, h('button', { class: 'danger', onclick: del }, icon('trash'), 'Delete incident')) : null)));
}

// The status change: an optional note, and whether the note goes on the
// status page. Cancelling changes nothing.
function statusDialog(inc, to) {
  formDialog({
    title: 'Change status', submitLabel: 'Change status',
    fields: [
      h('p', {}, incidentStatus(inc.status), ' → ', incidentStatus(to)),
      field('Note', h('textarea', { name: 'note', rows: 3, autofocus: true }), 'Optional: what changed, for the timeline.'),
      checkField('Post on the status page', h('input', { type: 'checkbox', name: 'notePublic' })),
      h('p', { class: 'muted small' }, inc.public
        ? 'The status change is shown on the status page in any case; the note only when this is ticked.'
        : 'The incident is internal: nothing is shown on the status page until it is made public.'),
    ],
    submit: async f => {
      await api('PATCH', 'incidents/' + inc.id, { status: to, note: val(f, 'note'), notePublic: checked(f, 'notePublic') });
      notice('Saved: status ' + to + (checked(f, 'notePublic') && val(f, 'note') ? ', note on the status page' : ''));
      render(false);
    },
  });
}
