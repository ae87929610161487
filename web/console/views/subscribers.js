// The subscribers view, for administrators: whether visitors of the status
// page may subscribe by e-mail, the address of the Atom feed, the people
// subscribed with the state of each subscription and removing one, and the
// last notices with how far their mails have gone.

// ---------------------------------------------------------------- subscribers

// Rows of the list drawn at once; a search narrows the rest down.
const SUBSCRIBERS_SHOWN = 200;

async function viewSubscribers() {
  setHeader('Subscribers');
  if (!isAdmin()) return h('div', { class: 'list' }, emptyState('lock', 'Only administrators see who subscribed to the status page.'));
  const [setting, people, notices] = await Promise.all([api('GET', 'settings/subscribers'), api('GET', 'subscribers'), api('GET', 'subscriber-notices')]);
  return h('div', {}, subscriptionCard(setting), subscriberList(list(people)), noticeList(list(notices)));
}

function subscriptionCard(setting) {
  const box = h('input', { type: 'checkbox', name: 'openSubscriptions', checked: setting.open, disabled: !setting.configured && !setting.open,
    onchange: () => act(async () => {
      try {
        await api('PUT', 'settings/subscribers', { open: box.checked });
      } catch (e) { box.checked = !box.checked; throw e; }
      notice(box.checked ? 'Visitors can subscribe on the status page' : 'Subscriptions are closed');
      render(false);
    }) });
  const feed = origin() + '/status.atom';
  return h('section', { class: 'card', style: 'margin-bottom:1rem' }, h('h2', {}, 'Subscriptions'),
    checkField('Let visitors subscribe by e-mail on the status page', box),
    setting.configured
      ? h('p', { class: 'muted small' }, 'They confirm through a link mailed to them and are told of public incidents and maintenance; every mail has a link to stop them. Closing takes no new subscriptions and keeps those made.')
      : h('p', { class: 'small' }, badge('warn', 'needs set-up'), ' Subscriptions need a mail server (TOLVERN_SMTP_HOST) and the public URL (TOLVERN_URL).'),
    h('p', { class: 'small' }, icon('feed'), ' The same news as an Atom feed, for anyone: ', h('a', { href: '/status.atom' }, feed)));
}

function subscriberList(people) {
  const confirmed = people.filter(s => s.state === 'confirmed').length;
  const head = h('h2', { class: 'section', style: 'margin-bottom:.6rem' }, 'Subscribed ', h('span', { class: 'muted small' }, confirmed + ' confirmed, ' + (people.length - confirmed) + ' waiting for their confirmation'));
  if (!people.length) return h('section', {}, head, h('div', { class: 'list' }, emptyState('mail', 'Nobody has subscribed yet.')));
  const search = h('input', { type: 'search', name: 'subscriberSearch', placeholder: 'Find an address', 'aria-label': 'Find an address' });
  const rows = h('div', {});
  const draw = () => {
    const q = search.value.trim().toLowerCase();
    const found = people.filter(s => !q || s.email.toLowerCase().includes(q));
    rows.replaceChildren(...[found.length ? table('Subscribers', ['Address', 'State', 'Since', ''], found.slice(0, SUBSCRIBERS_SHOWN).map(s => [
      h('strong', {}, s.email),
      s.state === 'confirmed' ? badge('ok', 'confirmed') : badge('neutral', 'waiting', 'wait'),
      s.state === 'confirmed' ? timeEl(s.confirmed) : timeEl(s.created),
      h('button', { class: 'small danger', 'aria-label': 'Remove: ' + s.email, onclick: () => act(async () => {
        if (!await confirmBox('Remove ' + s.email + '?', 'The address gets no more mail from the status page. Its owner can subscribe again.', 'Remove')) return;
        await api('DELETE', 'subscribers/' + s.id);
        notice('Removed: ' + s.email);
        render(false);
      }) }, 'Remove'),
    ])) : emptyState('mail', 'No address matches.'),
    found.length > SUBSCRIBERS_SHOWN ? h('p', { class: 'muted small', style: 'padding:0 .75rem' }, 'Showing ' + SUBSCRIBERS_SHOWN + ' of ' + found.length + '; narrow the search to see the others.') : null].filter(Boolean));
  };
  search.addEventListener('input', draw);
  draw();
  return h('section', {}, head, h('div', { class: 'toolbar' }, search), h('div', { class: 'list' }, rows));
}

const NOTICE_EVENT = { declared: 'new incident', update: 'update', resolved: 'resolved', scheduled: 'maintenance scheduled', started: 'maintenance started', ended: 'maintenance ended' };
function noticeList(notices) {
  const head = h('h2', { class: 'section', style: 'margin-bottom:.6rem' }, 'Told');
  if (!notices.length) return h('section', {}, head, h('div', { class: 'list' }, emptyState('mail', 'No news has been mailed yet. Public incidents and maintenance are, as they happen.')));
  return h('section', {}, head, h('div', { class: 'list' }, table('Notices', ['News', 'Happened', 'Mails'], notices.map(n => [
    h('span', {}, h('strong', {}, n.title), ' ', badge(n.event === 'resolved' || n.event === 'ended' ? 'ok' : 'accent', NOTICE_EVENT[n.event] || n.event)),
    timeEl(n.at),
    h('span', {}, n.sent + ' sent', n.failed ? h('span', {}, ' · ', badge('bad', n.failed + ' failed')) : null,
      n.waiting ? h('span', { class: 'muted' }, ' · ' + n.waiting + ' waiting') : null,
      !n.finished && !n.waiting ? h('span', { class: 'muted' }, ' · starting') : null),
  ]))));
}
