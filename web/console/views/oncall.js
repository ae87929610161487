// The on-call view: schedules with who is on call now and next, escalation
// policies with their steps, and their forms. deleteResource() serves the
// monitors, websites and channels views.

// ---------------------------------------------------------------- on-call

function rotationText(s) {
  const n = list(s.members).length;
  const hrs = s.rotationHours || 168;
  const period = hrs % 24 === 0 ? (hrs / 24) + (hrs === 24 ? ' day' : ' days') : hrs + ' hours';
  return n + (n === 1 ? ' person' : ' people') + ', every ' + period;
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
      : table('Schedules', ['Schedule', 'On call now', 'Next', 'Rotation', ''], S.schedules.map(s => {
        const o = oc.find(x => x.id === s.id) || {};
        return [h('strong', {}, s.name), o.user || h('span', { class: 'muted' }, 'nobody'), o.next || h('span', { class: 'muted' }, 'nobody'), rotationText(s),
          isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + s.name, onclick: () => scheduleForm(s) }, 'Edit'),
            h('button', { class: 'small danger', 'aria-label': 'Delete: ' + s.name, onclick: () => deleteResource('schedules', s, 'the schedule "' + s.name + '"', 'Policies that page it will no longer reach anyone through it.') }, 'Delete')] : null];
      }));
  } else {
    body = !S.policies.length
      ? emptyState('oncall', 'No escalation policies yet.', isAdmin() ? 'Add policy' : null, () => policyForm())
      : table('Escalation policies', ['Policy', 'Steps', 'Repeat', ''], S.policies.map(p => [
        h('strong', {}, p.name),
        h('ol', { style: 'margin:0;padding-left:1.2rem' }, list(p.steps).map((st, i) => h('li', {},
          (i === 0 || !st.delayMin ? 'At once' : 'After ' + st.delayMin + ' min') + ': ',
          [...list(st.users).map(u => userName(u) || u), ...list(st.schedules).map(s => 'on call in ' + scheduleName(s))].join(', ') || 'nobody'))),
        p.repeatMin > 0 ? 'every ' + p.repeatMin + ' min' : 'stops after the last step',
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
function overridePicker(initial) {
  const rows = h('div', {});
  const addRow = o => {
    const u = select('ovUser', userOptions('Choose a person'), o.userId || '');
    const from = h('input', { type: 'datetime-local', name: 'ovFrom', value: toLocalInput(o.from) });
    const to = h('input', { type: 'datetime-local', name: 'ovTo', value: toLocalInput(o.to) });
    const row = h('div', { class: 'ov' }, h('div', { class: 'grid2' }, field('Person', u), h('div', {}), field('From', from), field('Until', to)));
    row.append(h('button', { type: 'button', class: 'small', onclick: () => row.remove() }, 'Remove this override'));
    rows.append(row);
  };
  list(initial).forEach(addRow);
  const read = () => [...rows.querySelectorAll('.ov')].map(r => ({
    userId: r.querySelector('[name=ovUser]').value, from: fromLocalInput(r.querySelector('[name=ovFrom]').value), to: fromLocalInput(r.querySelector('[name=ovTo]').value),
  })).filter(o => o.userId);
  return { el: h('fieldset', {}, h('legend', {}, 'Overrides'), rows, h('button', { type: 'button', class: 'small', onclick: () => addRow({}) }, icon('plus'), 'Add override')), read };
}
function scheduleForm(s) {
  const edit = !!s;
  s = s || { name: '', rotationHours: 168, start: Math.floor(Date.now() / 1000), members: [], overrides: [] };
  const preset = [24, 168, 336].includes(s.rotationHours) ? String(s.rotationHours) : 'custom';
  const rot = select('rotation', [['24', 'Daily (24 hours)'], ['168', 'Weekly (168 hours)'], ['336', 'Every two weeks (336 hours)'], ['custom', 'Custom']], preset);
  const custom = h('input', { type: 'number', min: 1, name: 'hours', value: s.rotationHours });
  const customField = field('Hours per shift', custom);
  const sync = () => { customField.hidden = rot.value !== 'custom'; };
  rot.addEventListener('change', sync); sync();
  const members = memberPicker(list(s.members));
  const overrides = overridePicker(s.overrides);
  formDialog({
    title: edit ? 'Edit schedule' : 'Add schedule',
    fields: [field('Name', h('input', { name: 'name', value: s.name, autofocus: true })),
      h('div', { class: 'grid2' }, field('Rotation', rot), customField),
      field('First shift starts', h('input', { type: 'datetime-local', name: 'start', value: toLocalInput(s.start) })),
      members.el, overrides.el],
    submit: async f => {
      const hours = rot.value === 'custom' ? num(f, 'hours') : parseInt(rot.value, 10);
      const body = { name: val(f, 'name'), rotationHours: hours, start: fromLocalInput(val(f, 'start')), members: members.ids, overrides: overrides.read() };
      await api(edit ? 'PUT' : 'POST', 'schedules' + (edit ? '/' + s.id : ''), body);
      notice('Schedule saved: ' + body.name);
      render(false);
    },
  });
}
function policyForm(p) {
  const edit = !!p;
  p = p || { name: '', steps: [{ delayMin: 0, users: [], schedules: [] }], repeatMin: 0 };
  const stepsBox = h('div', {});
  const addStep = st => {
    const box = h('fieldset', { class: 'step' }, h('legend', {}, 'Step'));
    box.append(field('Delay in minutes after the previous step', h('input', { type: 'number', min: 0, name: 'delay', value: st.delayMin || 0 }), 'The first step runs at once.'));
    const people = h('div', {}, h('div', { class: 'small muted' }, 'People'), S.users.map(u => checkField(u.name, h('input', { type: 'checkbox', 'data-user': u.id, checked: list(st.users).includes(u.id) }))));
    const scheds = S.schedules.length ? h('div', {}, h('div', { class: 'small muted' }, 'Whoever is on call in'), S.schedules.map(s => checkField(s.name, h('input', { type: 'checkbox', 'data-schedule': s.id, checked: list(st.schedules).includes(s.id) })))) : null;
    box.append(h('div', { class: 'grid2' }, people, scheds));
    box.append(h('button', { type: 'button', class: 'small', onclick: () => { if (stepsBox.children.length > 1) box.remove(); } }, 'Remove this step'));
    stepsBox.append(box);
  };
  list(p.steps).forEach(addStep);
  formDialog({
    title: edit ? 'Edit policy' : 'Add policy',
    fields: [field('Name', h('input', { name: 'name', value: p.name, autofocus: true })), stepsBox,
      h('button', { type: 'button', class: 'small', style: 'margin-bottom:.8rem', onclick: () => addStep({ delayMin: 15, users: [], schedules: [] }) }, icon('plus'), 'Add step'),
      field('Repeat after the last step (minutes)', h('input', { type: 'number', min: 0, name: 'repeat', value: p.repeatMin || 0 }), '0 stops after the last step.')],
    submit: async f => {
      const steps = [...stepsBox.querySelectorAll('.step')].map(b => ({
        delayMin: parseInt(b.querySelector('[name=delay]').value, 10) || 0,
        users: [...b.querySelectorAll('[data-user]:checked')].map(c => c.dataset.user),
        schedules: [...b.querySelectorAll('[data-schedule]:checked')].map(c => c.dataset.schedule),
      }));
      const body = { name: val(f, 'name'), steps, repeatMin: num(f, 'repeat') };
      await api(edit ? 'PUT' : 'POST', 'policies' + (edit ? '/' + p.id : ''), body);
      notice('Policy saved: ' + body.name);
      render(false);
    },
  });
}
