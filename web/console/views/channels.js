// The channels view: the webhooks and e-mail addresses that alerts and
// incidents reach, what each receives by its rule, each with a test
// delivery, and their form. The server
// never shows a stored target again: an edit that leaves it empty sends
// MASK, which keeps it.

// ---------------------------------------------------------------- channels

async function viewChannels() {
  setHeader('Channels', isAdmin() ? 'Add channel' : null, () => channelForm());
  const chans = list(await api('GET', 'channels'));
  if (!chans.length) return h('div', { class: 'list' }, emptyState('channels', 'No notification channels yet. Alerts and incidents reach only topics and people.', isAdmin() ? 'Add channel' : null, () => channelForm()));
  return h('div', { class: 'list' }, table('Channels', ['Channel', 'Kind', 'Format', 'Receives', 'State', ''], chans.map(c => [
    h('strong', {}, c.name), c.kind === 'email' ? 'e-mail' : 'webhook', c.kind === 'webhook' ? c.format : '—', ruleText(c.rule),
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
const MASK = '\u2022'.repeat(8);
function channelForm(c) {
  const edit = !!c;
  c = c || { name: '', kind: 'webhook', target: '', format: 'slack', allowPrivate: false, enabled: true };
  const rule = c.rule || {};
  const receives = h('fieldset', {}, h('legend', {}, 'Receives'),
    field('Minimum severity', select('minSeverity', MIN_SEVERITY, rule.minSeverity || ''), 'Of the alert or the incident (sev1 is critical, sev2 warning, sev3 info).'),
    field('Tags', h('input', { name: 'ruleTags', value: tagsText(rule.tags), placeholder: 'db, web' }), 'Only alerts that carry one of these tags, separated by commas. Empty: every alert. Incidents carry no tags and are not chosen by them.'),
    checkField('Incidents too', h('input', { type: 'checkbox', name: 'incidents', checked: rule.incidents !== false })));
  const kind = select('kind', [['webhook', 'Webhook'], ['email', 'E-mail']], c.kind);
  const target = h('input', { name: 'target', value: '', placeholder: edit ? 'Leave empty to keep the stored target' : '' });
  const hooks = h('div', {},
    field('Format', select('format', [['slack', 'Slack'], ['discord', 'Discord'], ['ntfy', 'ntfy'], ['json', 'JSON']], c.format || 'slack')),
    checkField('Allow private network addresses', h('input', { type: 'checkbox', name: 'allowPrivate', checked: c.allowPrivate })));
  const targetField = field('Target', target, 'A URL for a webhook; one or more addresses separated by commas for e-mail. Stored sealed and not shown again.');
  const d = formDialog({
    title: edit ? 'Edit channel' : 'Add channel',
    fields: [field('Name', h('input', { name: 'name', value: c.name, autofocus: true })), field('Kind', kind), targetField, hooks, receives,
      checkField('Enabled', h('input', { type: 'checkbox', name: 'enabled', checked: c.enabled }))],
    submit: async f => {
      const k = val(f, 'kind');
      const body = { name: val(f, 'name'), kind: k, target: val(f, 'target') || (edit ? MASK : ''), format: k === 'webhook' ? val(f, 'format') : '',
        allowPrivate: k === 'webhook' && checked(f, 'allowPrivate'), enabled: checked(f, 'enabled'),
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
