// The maintenance view: the windows in which monitors are worked on, each
// with when it is in force (one-off times in the browser's zone, weekly
// ones in their own), the monitors it covers and whether it is in force now
// or when it comes next (from the server's calendar of the coming week),
// and the form of a window.

// ---------------------------------------------------------------- maintenance

const WEEKDAYS = [['sun', 'Sunday'], ['mon', 'Monday'], ['tue', 'Tuesday'], ['wed', 'Wednesday'], ['thu', 'Thursday'], ['fri', 'Friday'], ['sat', 'Saturday']];

function minutesText(n) {
  if (n % 60 === 0) return (n / 60) + (n === 60 ? ' hour' : ' hours');
  return n + ' minutes';
}
function windowWhen(w) {
  if (w.repeat === 'weekly') {
    const days = WEEKDAYS.filter(([d]) => list(w.days).includes(d)).map(([, name]) => name);
    return 'Every ' + (days.length === 7 ? 'day' : days.join(', ')) + ' at ' + w.time + ' (' + (w.timezone || 'UTC') + ') for ' + minutesText(w.durationMin);
  }
  return fmtTime(w.start) + ' to ' + fmtTime(w.end);
}
function windowCovers(w, monitors) {
  if (w.allMonitors) return h('strong', {}, 'All monitors');
  const names = list(w.monitors).map(id => { const m = monitors.find(x => x.id === id); return m ? m.name : null; }).filter(Boolean);
  return names.length ? names.join(', ') : h('span', { class: 'muted' }, 'no monitor that still exists');
}
// In force now, next within the week, or by its own times.
function windowNow(w, calendar) {
  const spans = calendar.filter(c => c.windowId === w.id);
  const now = spans.find(c => c.ongoing);
  if (now) return badge('accent', 'in force until ' + fmtTime(now.end), 'maintenance');
  if (spans.length) return badge('neutral', 'next ' + fmtTime(spans[0].start), 'wait');
  if (w.repeat !== 'weekly' && w.end * 1000 <= Date.now()) return badge('neutral', 'over', 'ok');
  if (w.repeat !== 'weekly') return badge('neutral', 'starts ' + fmtTime(w.start), 'wait');
  return badge('neutral', 'not this week', 'wait');
}

async function viewMaintenance() {
  setHeader('Maintenance', isAdmin() ? 'Add window' : null, () => maintenanceForm(null, S.maintenanceMonitors));
  const [windows, calendar, monitors] = await Promise.all([api('GET', 'maintenance'), api('GET', 'maintenance-calendar'), api('GET', 'monitors')]);
  S.maintenanceMonitors = list(monitors);
  const ws = list(windows);
  const intro = h('p', { class: 'muted' }, 'While a window is in force, the monitors it covers are checked and recorded but raise no alert, their alerts do not escalate, their checks count for no uptime, and the status page shows them as maintenance.');
  if (!ws.length) return h('div', {}, intro, h('div', { class: 'list' }, emptyState('maintenance', 'No maintenance windows yet.', isAdmin() ? 'Add window' : null, () => maintenanceForm(null, S.maintenanceMonitors))));
  return h('div', {}, intro, h('div', { class: 'list' }, table('Maintenance windows', ['Window', 'When', 'Covers', 'Now', ''], ws.map(w => [
    h('div', { class: 'title-cell' }, h('strong', {}, w.title), w.description ? h('span', { class: 'muted' }, w.description) : null),
    windowWhen(w), windowCovers(w, S.maintenanceMonitors), windowNow(w, list(calendar)),
    isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + w.title, onclick: () => maintenanceForm(w, S.maintenanceMonitors) }, 'Edit'),
      h('button', { class: 'small danger', 'aria-label': 'Delete: ' + w.title, onclick: () => deleteResource('maintenance', { id: w.id, name: w.title }, 'the maintenance window "' + w.title + '"', 'Its monitors alert again at once if they are down.') }, 'Delete')] : null,
  ]))));
}

function maintenanceForm(w, monitors) {
  const edit = !!w;
  const hour = 3600;
  const soon = Math.ceil(Date.now() / 1000 / hour) * hour;
  w = w || { title: '', description: '', repeat: 'once', start: soon, end: soon + hour, days: ['sun'], time: '02:00', durationMin: 60, timezone: Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC', allMonitors: false, monitors: [] };
  const weekly = w.repeat === 'weekly';
  const repeat = select('repeat', [['once', 'Once'], ['weekly', 'Every week']], weekly ? 'weekly' : 'once');
  // The boxes that come and go are plain blocks: a grid's display would
  // override their hidden attribute.
  const onceBox = h('div', {}, h('div', { class: 'grid2' },
    field('Starts', h('input', { type: 'datetime-local', name: 'start', value: toLocalInput(w.start || soon) }), 'In your browser\'s time zone.'),
    field('Ends', h('input', { type: 'datetime-local', name: 'end', value: toLocalInput(w.end || soon + hour) }))));
  const zones = h('datalist', { id: nextId('zones') }, zoneNames().map(z => h('option', { value: z })));
  const weeklyBox = h('div', {},
    h('fieldset', {}, h('legend', {}, 'Days'), h('div', { class: 'grid2' }, WEEKDAYS.map(([d, name]) =>
      checkField(name, h('input', { type: 'checkbox', 'data-day': d, checked: list(w.days).includes(d) }))))),
    h('div', { class: 'grid2' },
      field('Starts at', h('input', { type: 'time', name: 'time', value: w.time || '02:00' }), 'Local time in the zone below, kept across daylight-saving changes.'),
      field('Lasts (minutes)', h('input', { type: 'number', name: 'durationMin', min: 1, max: 10080, value: w.durationMin || 60 }))),
    field('Time zone', h('input', { name: 'timezone', value: w.timezone || 'UTC', list: zones.id, autocomplete: 'off', spellcheck: 'false' })), zones);
  const showKind = () => { onceBox.hidden = repeat.value !== 'once'; weeklyBox.hidden = repeat.value === 'once'; };
  repeat.addEventListener('change', showKind);
  showKind();
  const all = h('input', { type: 'checkbox', name: 'allMonitors', checked: !!w.allMonitors });
  const picks = h('div', {}, h('div', { class: 'grid2' }, list(monitors).map(m =>
    checkField(m.name, h('input', { type: 'checkbox', 'data-monitor': m.id, checked: list(w.monitors).includes(m.id) })))));
  const showPicks = () => { picks.hidden = all.checked; };
  all.addEventListener('change', showPicks);
  showPicks();
  formDialog({
    title: edit ? 'Edit maintenance window' : 'Add maintenance window',
    fields: [
      field('Title', h('input', { name: 'title', value: w.title, autofocus: true, placeholder: 'Database upgrade' }), 'Shown on the public status page.'),
      field('Public description', h('textarea', { name: 'description', rows: 3 }, w.description || ''), 'Shown on the public status page; leave empty for none.'),
      field('Repeats', repeat), onceBox, weeklyBox,
      h('fieldset', {}, h('legend', {}, 'Covers'), checkField('All monitors', all),
        list(monitors).length ? picks : h('p', { class: 'muted' }, 'No monitors yet.')),
    ],
    submit: async f => {
      const body = {
        title: val(f, 'title'), description: val(f, 'description'), repeat: repeat.value,
        allMonitors: all.checked, monitors: [...picks.querySelectorAll('[data-monitor]')].filter(x => x.checked).map(x => x.dataset.monitor),
      };
      if (repeat.value === 'once') {
        body.start = fromLocalInput(val(f, 'start'));
        body.end = fromLocalInput(val(f, 'end'));
      } else {
        body.days = [...weeklyBox.querySelectorAll('[data-day]')].filter(x => x.checked).map(x => x.dataset.day);
        body.time = val(f, 'time');
        body.durationMin = num(f, 'durationMin');
        body.timezone = val(f, 'timezone') || 'UTC';
      }
      const saved = await api(edit ? 'PUT' : 'POST', 'maintenance' + (edit ? '/' + w.id : ''), body);
      notice('Maintenance window saved: ' + saved.title);
      render(false);
    },
  });
}
