// Helpers the views share: badges (colour, icon and word together), names
// of people, schedules and policies, times and percentages, labelled form
// fields, select lists, empty states and tables that turn into cards on
// narrow screens, and tags.

// A status shown as colour, icon and word together.
const TONE_ICON = { ok: 'ok', warn: 'warn', bad: 'bad', neutral: 'wait', accent: 'info' };
function badge(tone, text, iconName) {
  return h('span', { class: 'badge b-' + tone }, icon(iconName || TONE_ICON[tone]), text);
}
function severityBadge(sev) {
  const tone = { critical: 'bad', sev1: 'bad', warning: 'warn', sev2: 'warn', info: 'accent', sev3: 'accent' }[sev] || 'neutral';
  return badge(tone, sev || 'none');
}

function list(v) { return Array.isArray(v) ? v : []; }
function isAdmin() { return !!S.me && S.me.role === 'admin'; }
function userName(id) {
  const u = S.users.find(x => x.id === id);
  return u ? u.name : '';
}
function scheduleName(id) { const s = S.schedules.find(x => x.id === id); return s ? s.name : id; }
function policyName(id) { const p = S.policies.find(x => x.id === id); return p ? p.name : ''; }
function origin() { return location.origin; }

// Times: absolute with the month written out, relative in rough units.
function fmtTime(t) {
  if (!t) return 'never';
  return new Date(t * 1000).toLocaleString(undefined, { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
function fmtDate(t) {
  return new Date(t * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
}
function ago(t) {
  if (!t) return 'never';
  const d = Math.floor(Date.now() / 1000) - t;
  if (d < 90) return 'just now';
  if (d < 5400) return Math.round(d / 60) + ' min ago';
  if (d < 129600) return Math.round(d / 3600) + ' h ago';
  return Math.round(d / 86400) + ' d ago';
}
function timeEl(t) {
  if (!t) return h('span', {}, 'never');
  return h('time', { datetime: new Date(t * 1000).toISOString(), title: fmtTime(t) }, ago(t));
}
function pct(v) { return v < 0 ? 'no data' : v.toFixed(2) + ' %'; }
// Local date-time fields work in local time; the API in Unix seconds.
function toLocalInput(t) {
  if (!t) return '';
  const d = new Date(t * 1000);
  const p = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
}
function fromLocalInput(s) {
  const ms = new Date(s).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : 0;
}

let uid = 0;
function nextId(prefix) { return (prefix || 'f') + (++uid); }

// A labelled form field. `input` is an element; its id ties the label to it.
function field(text, input, hint) {
  if (!input.id) input.id = nextId('f');
  const kids = [h('label', { for: input.id }, text), input];
  if (hint) {
    const hid = nextId('h');
    input.setAttribute('aria-describedby', hid);
    kids.push(h('div', { class: 'hint', id: hid }, hint));
  }
  return h('div', { class: 'field' }, kids);
}
// A field whose label only screen readers need, under a heading that says it.
function quietField(text, input) {
  const f = field(text, input);
  f.querySelector('label').classList.add('sr');
  return f;
}
function checkField(text, input) {
  if (!input.id) input.id = nextId('f');
  return h('div', { class: 'field' }, h('label', { class: 'check', for: input.id }, input, text));
}
function select(name, options, value) {
  return h('select', { name }, options.map(([v, t]) => h('option', { value: v, selected: v === value }, t)));
}
function emptyState(iconName, text, actionLabel, action) {
  return h('div', { class: 'empty' }, icon(iconName), h('p', {}, text),
    actionLabel ? h('button', { class: 'primary', onclick: action }, icon('plus'), actionLabel) : null);
}
// A table whose cells carry their column name, so narrow screens show cards.
function table(caption, headers, rows) {
  return h('table', { class: 'rows' },
    h('caption', { class: 'sr' }, caption),
    h('thead', {}, h('tr', {}, headers.map(t => h('th', { scope: 'col' }, t ? t : h('span', { class: 'sr' }, 'Actions'))))),
    h('tbody', {}, rows.map(cells => h('tr', {}, cells.map((c, i) => {
      const label = headers[i];
      return h('td', { 'data-label': label || null, class: label ? null : 'actions' }, c);
    })))));
}
// Tags: shown as small labels, entered as one text separated by commas (the
// server lower-cases them and drops repeats).
function tagList(tags) {
  const t = list(tags);
  return t.length ? h('span', { class: 'tags' }, t.map(x => h('span', { class: 'tag' }, x))) : null;
}
function tagsText(tags) { return list(tags).join(', '); }
function parseTagsText(text) { return String(text || '').split(',').map(t => t.trim()).filter(Boolean); }
