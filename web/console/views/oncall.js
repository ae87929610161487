// The on-call view: schedules with who is on call now and next and their
// next handoffs in the schedule's time zone, escalation policies with their
// steps, and their forms. deleteResource() serves the monitors, websites and
// channels views.

// ---------------------------------------------------------------- on-call

function rotationText(s) {
  const n = list(s.members).length;
  const hrs = s.rotationHours || 168;
  const period = hrs % 24 === 0 ? (hrs / 24) + (hrs === 24 ? ' day' : ' days') : hrs + ' hours';
  return n + (n === 1 ? ' person' : ' people') + ', every ' + period + ' (' + (s.timezone || 'UTC') + ')' +
    (s.notifyBeforeMin > 0 ? ', told ' + s.notifyBeforeMin + ' min ahead' : '');
}
// The next handoffs of an on-call row, in the schedule's local time.
function handoffList(o) {
  const hs = list(o.handoffs).slice(0, 3);
  if (!hs.length) return h('span', { class: 'muted' }, 'none coming');
  return h('ul', { class: 'handoffs', 'aria-label': 'Next handoffs' }, hs.map(x => h('li', {},
    h('time', { datetime: new Date(x.at * 1000).toISOString() }, x.local), ' \u2192 ', x.user || h('span', { class: 'muted' }, 'nobody'),
    x.told ? h('span', { class: 'muted' }, ' (told)') : null)));
}

// Wall-clock times in a named zone, for the start of a schedule: the
// browser's own zone may be another.
function zoneValid(tz) { try { new Intl.DateTimeFormat('en-US', { timeZone: tz }); return true; } catch (e) { return false; } }
function zoneFields(t, tz) {
  const f = {};
  for (const p of new Intl.DateTimeFormat('en-US', { timeZone: tz, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' }).formatToParts(new Date(t * 1000))) f[p.type] = parseInt(p.value, 10);
  return f;
}
function zoneOffset(t, tz) {
  const f = zoneFields(t, tz);
  return Date.UTC(f.year, f.month - 1, f.day, f.hour % 24, f.minute, f.second) / 1000 - t;
}
function toZoneInput(t, tz) {
  if (!t) return '';
  if (!zoneValid(tz)) return toLocalInput(t);
  const f = zoneFields(t, tz);
  const p = n => String(n).padStart(2, '0');
  return f.year + '-' + p(f.month) + '-' + p(f.day) + 'T' + p(f.hour % 24) + ':' + p(f.minute);
}
function fromZoneInput(s, tz) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)/.exec(s || '');
  if (!m) return 0;
  if (!zoneValid(tz)) return fromLocalInput(s);
  const wall = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) / 1000;
  // The offset at the wall-clock time read as UTC, then at the instant that
  // gives: the second guess holds but next to a change.
  return wall - zoneOffset(wall - zoneOffset(wall, tz), tz);
}
function zoneNames() {
  const names = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
  return names.includes('UTC') ? names : ['UTC', ...names];
}
function channelName(id) { const c = list(S.oncallChannels).find(x => x.id === id); return c ? c.name : id; }
// What one step of a policy pages, as the list shows it.
function stepTargets(st) {
  return [...list(st.users).map(u => userName(u) || u), ...list(st.schedules).map(s => 'on call in ' + scheduleName(s)),
    ...list(st.allMembersOf).map(s => 'everyone in ' + scheduleName(s)), ...list(st.channels).map(c => 'channel ' + channelName(c))].join(', ') || 'nobody';
}
async function viewOncall() {
  const schedTab = S.oncallTab === 'schedules';
  setHeader('On-call', isAdmin() ? (schedTab ? 'Add schedule' : 'Add policy') : null, schedTab ? () => scheduleForm() : () => policyForm());
  const tabs = h('div', { class: 'seg', role: 'group', 'aria-label': 'Show' },
    [['schedules', 'Schedules'], ['policies', 'Escalation policies']].map(([v, t]) =>
      h('button', { 'aria-pressed': S.oncallTab === v ? 'true' : 'false', onclick: () => { S.oncallTab = v; render(false); } }, t)));
  let body;
  if (schedTab) {
    const oc = list(await api('GET', 'oncall'));
    body = !S.schedules.length
      ? emptyState('oncall', 'No on-call schedules yet.', isAdmin() ? 'Add schedule' : null, () => scheduleForm())
      : table('Schedules', ['Schedule', 'On call now', 'Next', 'Rotation', 'Next handoffs', ''], S.schedules.map(s => {
        const o = oc.find(x => x.id === s.id) || {};
        return [h('strong', {}, s.name), o.user || h('span', { class: 'muted' }, 'nobody'), o.next || h('span', { class: 'muted' }, 'nobody'), rotationText(s), handoffList(o),
          isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + s.name, onclick: () => scheduleForm(s) }, 'Edit'),
            h('button', { class: 'small danger', 'aria-label': 'Delete: ' + s.name, onclick: () => deleteResource('schedules', s, 'the schedule "' + s.name + '"', 'Policies that page it will no longer reach anyone through it.') }, 'Delete')] : null];
      }));
  } else {
    S.oncallChannels = list(await api('GET', 'channels'));
    body = !S.policies.length
      ? emptyState('oncall', 'No escalation policies yet.', isAdmin() ? 'Add policy' : null, () => policyForm())
      : table('Escalation policies', ['Policy', 'Steps', 'Repeat', 'Acknowledgement', ''], S.policies.map(p => [
        h('strong', {}, p.name),
        h('ol', { style: 'margin:0;padding-left:1.2rem' }, list(p.steps).map((st, i) => h('li', {},
          (i === 0 || !st.delayMin ? 'At once' : 'After ' + st.delayMin + ' min') + ': ', stepTargets(st)))),
        p.repeatMin > 0 ? 'every ' + p.repeatMin + ' min' : 'stops after the last step',
        p.ackTimeoutMin > 0 ? 'fires again after ' + p.ackTimeoutMin + ' min unresolved' : 'holds until resolved',
        isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + p.name, onclick: () => policyForm(p) }, 'Edit'),
          h('button', { class: 'small danger', 'aria-label': 'Delete: ' + p.name, onclick: () => deleteResource('policies', p, 'the policy "' + p.name + '"', 'Alerts and monitors that name it will no longer escalate.') }, 'Delete')] : null,
      ]));
  }
  return h('div', {}, h('div', { class: 'toolbar' }, tabs), h('div', { class: 'list' }, body));
}
function deleteResource(plural, rec, what, lost) {
  return act(async () => {
    if (!await confirmBox('Delete ' + rec.name + '?', 'Deleting ' + what + ' cannot be undone. ' + (lost || ''), 'Delete')) return;
    await api('DELETE', plural + '/' + rec.id);
    notice('Deleted: ' + rec.name);
    render(false);
  });
}
// An ordered list of people with buttons to move and remove them.
function memberPicker(initial) {
  const ids = [...initial];
  const ul = h('ul', { class: 'ordered', 'aria-label': 'Members in rotation order' });
  const add = select('addMember', userOptions('Add a person…'), '');
  const draw = () => ul.replaceChildren(...ids.map((id, i) => h('li', {},
    h('span', {}, (i + 1) + '. ' + (userName(id) || id)),
    h('button', { type: 'button', class: 'small ghost', 'aria-label': 'Move up: ' + userName(id), disabled: i === 0, onclick: () => { [ids[i - 1], ids[i]] = [ids[i], ids[i - 1]]; draw(); } }, icon('up')),
    h('button', { type: 'button', class: 'small ghost', 'aria-label': 'Move down: ' + userName(id), disabled: i === ids.length - 1, onclick: () => { [ids[i + 1], ids[i]] = [ids[i], ids[i + 1]]; draw(); } }, icon('down')),
    h('button', { type: 'button', class: 'small ghost', 'aria-label': 'Remove: ' + userName(id), onclick: () => { ids.splice(i, 1); draw(); } }, icon('close')))));
  add.addEventListener('change', () => { if (add.value) { ids.push(add.value); add.value = ''; draw(); } });
  draw();
  add.id = nextId('f');
  return { el: h('fieldset', {}, h('legend', {}, 'Members'), ul, h('label', { class: 'sr', for: add.id }, 'Add a person'), add), ids };
}
// Overrides are shown and read in the schedule's time zone, as its start is.
function overridePicker(initial, tz) {
  const rows = h('div', {});
  const addRow = o => {
    const u = select('ovUser', userOptions('Choose a person'), o.userId || '');
    const from = h('input', { type: 'datetime-local', name: 'ovFrom', value: toZoneInput(o.from, tz) });
    const to = h('input', { type: 'datetime-local', name: 'ovTo', value: toZoneInput(o.to, tz) });
    const row = h('div', { class: 'ov' }, h('div', { class: 'grid2' }, field('Person', u), h('div', {}), field('From', from), field('Until', to)));
    row.append(h('button', { type: 'button', class: 'small', onclick: () => row.remove() }, 'Remove this override'));
    rows.append(row);
  };
  list(initial).forEach(addRow);
  const read = zone => [...rows.querySelectorAll('.ov')].map(r => ({
    userId: r.querySelector('[name=ovUser]').value, from: fromZoneInput(r.querySelector('[name=ovFrom]').value, zone), to: fromZoneInput(r.querySelector('[name=ovTo]').value, zone),
  })).filter(o => o.userId);
  return { el: h('fieldset', {}, h('legend', {}, 'Overrides'), h('div', { class: 'hint' }, 'In the schedule\'s time zone.'), rows, h('button', { type: 'button', class: 'small', onclick: () => addRow({}) }, icon('plus'), 'Add override')), read };
}
function scheduleForm(s) {
  const edit = !!s;
  s = s || { name: '', rotationHours: 168, start: Math.floor(Date.now() / 1000), members: [], overrides: [], timezone: 'UTC', notifyBeforeMin: 0 };
  const zones = h('datalist', { id: nextId('zones') }, zoneNames().map(z => h('option', { value: z })));
  const zone = h('input', { name: 'timezone', value: s.timezone || 'UTC', list: zones.id, autocomplete: 'off', spellcheck: 'false' });
  const preset = [24, 168, 336].includes(s.rotationHours) ? String(s.rotationHours) : 'custom';
  const rot = select('rotation', [['24', 'Daily (24 hours)'], ['168', 'Weekly (168 hours)'], ['336', 'Every two weeks (336 hours)'], ['custom', 'Custom']], preset);
  const custom = h('input', { type: 'number', min: 1, name: 'hours', value: s.rotationHours });
  const customField = field('Hours per shift', custom);
  const sync = () => { customField.hidden = rot.value !== 'custom'; };
  rot.addEventListener('change', sync); sync();
  const members = memberPicker(list(s.members));
  const overrides = overridePicker(s.overrides, s.timezone || 'UTC');
  formDialog({
    title: edit ? 'Edit schedule' : 'Add schedule',
    fields: [field('Name', h('input', { name: 'name', value: s.name, autofocus: true })),
      h('div', { class: 'grid2' }, field('Rotation', rot), customField),
      field('Time zone', zone, 'Shifts hand over at the same local time before and after daylight-saving changes.'), zones,
      field('First shift starts', h('input', { type: 'datetime-local', name: 'start', value: toZoneInput(s.start, s.timezone || 'UTC') }), 'In the schedule\'s time zone.'),
      field('Tell the incoming person ahead (minutes)', h('input', { type: 'number', min: 0, max: 10080, name: 'notifyBefore', value: s.notifyBeforeMin || 0 }), 'A page before each handoff; 0 sends none.'),
      members.el, overrides.el],
    submit: async f => {
      const hours = rot.value === 'custom' ? num(f, 'hours') : parseInt(rot.value, 10);
      const tz = val(f, 'timezone') || 'UTC';
      const body = { name: val(f, 'name'), rotationHours: hours, start: fromZoneInput(val(f, 'start'), tz), members: members.ids, overrides: overrides.read(tz), timezone: tz, notifyBeforeMin: num(f, 'notifyBefore') };
      await api(edit ? 'PUT' : 'POST', 'schedules' + (edit ? '/' + s.id : ''), body);
      notice('Schedule saved: ' + body.name);
      render(false);
    },
  });
}
function policyForm(p) {
  const edit = !!p;
  p = p || { name: '', steps: [{ delayMin: 0, users: [], schedules: [] }], repeatMin: 0, ackTimeoutMin: 0 };
  const channels = list(S.oncallChannels);
  const stepsBox = h('div', {});
  const addStep = st => {
    const box = h('fieldset', { class: 'step' }, h('legend', {}, 'Step'));
    box.append(field('Delay in minutes after the previous step', h('input', { type: 'number', min: 0, name: 'delay', value: st.delayMin || 0 }), 'The first step runs at once.'));
    const people = h('div', {}, h('div', { class: 'small muted' }, 'People'), S.users.map(u => checkField(u.name, h('input', { type: 'checkbox', 'data-user': u.id, checked: list(st.users).includes(u.id) }))));
    const scheds = S.schedules.length ? h('div', {}, h('div', { class: 'small muted' }, 'Whoever is on call in'), S.schedules.map(s => checkField(s.name, h('input', { type: 'checkbox', 'data-schedule': s.id, checked: list(st.schedules).includes(s.id) })))) : null;
    const everyone = S.schedules.length ? h('div', {}, h('div', { class: 'small muted' }, 'Everyone in'), S.schedules.map(s => checkField(s.name, h('input', { type: 'checkbox', 'data-all': s.id, 'aria-label': 'Everyone in ' + s.name, checked: list(st.allMembersOf).includes(s.id) })))) : null;
    const chans = channels.length ? h('div', {}, h('div', { class: 'small muted' }, 'Channels'), channels.map(c => checkField(c.name + (c.enabled ? '' : ' (disabled)'), h('input', { type: 'checkbox', 'data-channel': c.id, 'aria-label': 'Channel ' + c.name, checked: list(st.channels).includes(c.id) })))) : null;
    box.append(h('div', { class: 'grid2' }, people, scheds, everyone, chans));
    box.append(h('button', { type: 'button', class: 'small', onclick: () => { if (stepsBox.children.length > 1) box.remove(); } }, 'Remove this step'));
    stepsBox.append(box);
  };
  list(p.steps).forEach(addStep);
  formDialog({
    title: edit ? 'Edit policy' : 'Add policy',
    fields: [field('Name', h('input', { name: 'name', value: p.name, autofocus: true })), stepsBox,
      h('button', { type: 'button', class: 'small', style: 'margin-bottom:.8rem', onclick: () => addStep({ delayMin: 15, users: [], schedules: [] }) }, icon('plus'), 'Add step'),
      field('Repeat after the last step (minutes)', h('input', { type: 'number', min: 0, name: 'repeat', value: p.repeatMin || 0 }), '0 stops after the last step.'),
      field('Acknowledgement timeout (minutes)', h('input', { type: 'number', min: 0, name: 'ackTimeout', value: p.ackTimeoutMin || 0 }), 'An acknowledged alert still not resolved this long after fires again and escalates from the first step; 0 never.')],
    submit: async f => {
      const steps = [...stepsBox.querySelectorAll('.step')].map(b => ({
        delayMin: parseInt(b.querySelector('[name=delay]').value, 10) || 0,
        users: [...b.querySelectorAll('[data-user]:checked')].map(c => c.dataset.user),
        schedules: [...b.querySelectorAll('[data-schedule]:checked')].map(c => c.dataset.schedule),
        allMembersOf: [...b.querySelectorAll('[data-all]:checked')].map(c => c.dataset.all),
        channels: [...b.querySelectorAll('[data-channel]:checked')].map(c => c.dataset.channel),
      }));
      const body = { name: val(f, 'name'), steps, repeatMin: num(f, 'repeat'), ackTimeoutMin: num(f, 'ackTimeout') };
      await api(edit ? 'PUT' : 'POST', 'policies' + (edit ? '/' + p.id : ''), body);
      notice('Policy saved: ' + body.name);
      render(false);
    },
  });
}
