// The channels view: the webhooks and e-mail addresses that alerts and
// incidents reach, what each receives by its rule, each with a test
// delivery, and their form; a channel's page shows what waits in its
// delivery queue and its last attempts. The server never shows a stored
// target again: an edit that leaves it empty sends MASK, which keeps it.

// ---------------------------------------------------------------- channels

async function viewChannels(arg) {
  if (arg) return channelDetail(arg);
  setHeader('Channels', isAdmin() ? 'Add channel' : null, () => channelForm());
  const chans = list(await api('GET', 'channels'));
  if (!chans.length) return h('div', { class: 'list' }, emptyState('channels', 'No notification channels yet. Alerts and incidents reach only topics and people.', isAdmin() ? 'Add channel' : null, () => channelForm()));
  return h('div', { class: 'list' }, table('Channels', ['Channel', 'Kind', 'Format', 'Receives', 'State', ''], chans.map(c => [
    h('a', { href: '#channels/' + c.id }, h('strong', {}, c.name)), c.kind === 'email' ? 'e-mail' : 'webhook', c.kind === 'webhook' ? c.format : '—', ruleText(c.rule),
    c.enabled ? badge('ok', 'enabled') : badge('neutral', 'disabled', 'pause'),
    isAdmin() ? [
      h('button', { class: 'small', 'aria-label': 'Send a test to ' + c.name, onclick: () => act(async () => { await api('POST', 'channels/' + c.id + '/test'); notice('Test sent to ' + c.name); }) }, 'Test'),
      h('button', { class: 'small', 'aria-label': 'Edit: ' + c.name, onclick: () => channelForm(c) }, 'Edit'),
      h('button', { class: 'small danger', 'aria-label': 'Delete: ' + c.name, onclick: () => deleteResource('channels', c, 'the channel "' + c.name + '"', 'Notifications will no longer be delivered to it.') }, 'Delete')] : null,
  ])));
}
// What a channel's rule lets through, in words: "Everything", or its parts.
const MIN_SEVERITY = [['', 'Any severity'], ['info', 'info and above'], ['warning', 'warning and above'], ['critical', 'critical only']];
function ruleText(rule) {
  const r = rule || {};
  const parts = [];
  if (r.minSeverity) parts.push(MIN_SEVERITY.find(([v]) => v === r.minSeverity)[1]);
  if (list(r.tags).length) parts.push('alerts tagged ' + list(r.tags).join(' or '));
  if (r.incidents === false) parts.push('no incidents');
  return parts.length ? parts.join(' · ') : 'Everything';
}
// One attempt's outcome as a badge.
function attemptOutcome(a) {
  const tone = { delivered: 'ok', retrying: 'warn', failed: 'bad', 'gave up': 'bad', folded: 'neutral' }[a.outcome] || 'neutral';
  return badge(tone, a.outcome);
}
async function channelDetail(id) {
  const c = list(await api('GET', 'channels')).find(x => x.id === id);
  if (!c) {
    setHeader('Channel');
    return h('div', { class: 'list' }, emptyState('channels', 'There is no such channel: it may have been deleted.'));
  }
  const d = await api('GET', 'channels/' + encodeURIComponent(id) + '/deliveries');
  setHeader(c.name);
  const attempts = list(d.attempts);
  return h('div', {},
    h('p', {}, h('a', { href: '#channels' }, '← All channels')),
    h('div', { class: 'row', style: 'margin-bottom:1rem' },
      c.enabled ? badge('ok', 'enabled') : badge('neutral', 'disabled', 'pause'),
      h('span', { class: 'muted small' }, (c.kind === 'email' ? 'e-mail' : 'webhook, ' + c.format) +
        (c.maxPerMinute > 0 ? ' · at most ' + c.maxPerMinute + ' a minute, the rest in a digest' : '')),
      isAdmin() ? h('button', { class: 'small', onclick: () => channelForm(c) }, 'Edit channel') : null),
    h('section', { class: 'card', 'aria-labelledby': 'qh' }, h('h2', { id: 'qh' }, 'Delivery queue'),
      h('p', {}, d.queued === 0 ? 'Nothing waits: every note has been delivered or has ended.'
        : d.queued === 1 ? '1 note waits for delivery.' : d.queued + ' notes wait for delivery, in the order they came.')),
    h('section', { class: 'card section', 'aria-labelledby': 'ah' }, h('h2', { id: 'ah' }, 'Last attempts'),
      attempts.length ? table('Last attempts', ['When', 'Outcome', 'Answer', 'Duration', 'Next attempt', 'Delivery'], attempts.map(a => [
        timeEl(a.time), attemptOutcome(a),
        a.status ? (a.error ? a.error : String(a.status)) : (a.error || '—'),
        a.outcome === 'folded' ? '—' : a.durationMs + ' ms',
        a.retryAt ? fmtTime(a.retryAt) : '—',
        h('code', { class: 'small' }, a.delivery),
      ])) : h('p', { class: 'muted small' }, 'No attempts yet.')));
}
const MASK = '\u2022'.repeat(8);
function channelForm(c) {
  const edit = !!c;
  c = c || { name: '', kind: 'webhook', target: '', format: 'slack', allowPrivate: false, enabled: true, maxPerMinute: 0 };
  const rule = c.rule || {};
  const receives = h('fieldset', {}, h('legend', {}, 'Receives'),
    field('Minimum severity', select('minSeverity', MIN_SEVERITY, rule.minSeverity || ''), 'Of the alert or the incident (sev1 is critical, sev2 warning, sev3 info).'),
    field('Tags', h('input', { name: 'ruleTags', value: tagsText(rule.tags), placeholder: 'db, web' }), 'Only alerts that carry one of these tags, separated by commas. Empty: every alert. Incidents carry no tags and are not chosen by them.'),
    checkField('Incidents too', h('input', { type: 'checkbox', name: 'incidents', checked: rule.incidents !== false })));
  const rate = h('input', { name: 'maxPerMinute', type: 'number', min: 0, max: 10000, value: String(c.maxPerMinute || 0) });
  const kind = select('kind', [['webhook', 'Webhook'], ['email', 'E-mail']], c.kind);
  const target = h('input', { name: 'target', value: '', placeholder: edit ? 'Leave empty to keep the stored target' : '' });
  const hooks = h('div', {},
    field('Format', select('format', [['slack', 'Slack'], ['discord', 'Discord'], ['ntfy', 'ntfy'], ['json', 'JSON']], c.format || 'slack')),
    checkField('Allow private network addresses', h('input', { type: 'checkbox', name: 'allowPrivate', checked: c.allowPrivate })));
  const targetField = field('Target', target, 'A URL for a webhook; one or more addresses separated by commas for e-mail. Stored sealed and not shown again.');
  const d = formDialog({
    title: edit ? 'Edit channel' : 'Add channel',
    fields: [field('Name', h('input', { name: 'name', value: c.name, autofocus: true })), field('Kind', kind), targetField, hooks, receives,
      field('Most notes a minute', rate, 'Beyond this, the notes of a minute wait and go together as one digest the next minute. 0: no limit.'),
      checkField('Enabled', h('input', { type: 'checkbox', name: 'enabled', checked: c.enabled }))],
    submit: async f => {
      const k = val(f, 'kind');
      const body = { name: val(f, 'name'), kind: k, target: val(f, 'target') || (edit ? MASK : ''), format: k === 'webhook' ? val(f, 'format') : '',
        allowPrivate: k === 'webhook' && checked(f, 'allowPrivate'), enabled: checked(f, 'enabled'), maxPerMinute: Number(val(f, 'maxPerMinute') || 0),
        rule: { minSeverity: val(f, 'minSeverity'), tags: parseTagsText(val(f, 'ruleTags')), incidents: checked(f, 'incidents') } };
      const saved = await api(edit ? 'PUT' : 'POST', 'channels' + (edit ? '/' + c.id : ''), body);
      notice('Channel saved: ' + saved.name);
      render(false);
    },
  });
  const sync = () => { hooks.hidden = kind.value !== 'webhook'; };
  kind.addEventListener('change', sync);
  sync();
  return d;
}
