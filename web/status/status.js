// The public status page over /status.json, read again every 30 seconds:
// the banner for the overall state, maintenance in progress and coming
// within the week, each service with its uptime, average response and its
// bars for the last days, grouped in collapsible sections by their group,
// and the incidents of the last 14 days; and at #history every public
// incident, a page at a time from /status/history.json. Days are UTC dates
// counted back from the server's "today".

// The header's logo is the shared icon.
document.querySelector('header').prepend(icon('logo'));

const BANNER = {
  operational: ['All systems are operational', 'ok'],
  degraded: ['Some systems are affected', 'warn'],
  outage: ['There is a service outage', 'bad'],
  maintenance: ['Scheduled maintenance is in progress', 'maintenance'],
};
function setBanner(cls, text, ic) {
  const b = document.getElementById('banner');
  // Unchanged news is not announced again every 30 seconds.
  if (b.className === 'banner ' + cls && b.textContent === text) return;
  b.className = 'banner ' + cls;
  b.replaceChildren(icon(ic), h('span', {}, text));
}
function dateText(t) { return new Date(t * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' }); }
function timeText(t) { return new Date(t * 1000).toLocaleString(undefined, { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit' }); }
// The UTC date `back` days before `today` (year-month-day).
function dayBefore(today, back) {
  const d = new Date(today + 'T00:00:00Z');
  d.setUTCDate(d.getUTCDate() - back);
  return d.toISOString().slice(0, 10);
}
function dayClass(checks, fails) {
  if (!checks) return 'neutral';
  if (!fails) return 'good';
  return (checks - fails) / checks >= 0.99 ? 'warning' : 'bad';
}
function dayText(date, checks, fails, ms) {
  if (!checks) return date + ': No data';
  const up = (100 * (checks - fails) / checks).toFixed(2) + ' %';
  return date + ': ' + up + (fails ? ', ' + fails + ' of ' + checks + ' checks failed' : '') +
    (ms >= 0 ? ', ' + ms + ' ms average response' : '');
}
// The average response over the days, each day weighed by its checks.
function averageResponse(days, ms) {
  let sum = 0, checks = 0;
  days.forEach(([c], i) => { if (c && ms[i] >= 0) { sum += ms[i] * c; checks += c; } });
  return checks ? Math.round(sum / checks) : -1;
}
const BADGE = { up: ['operational', 'b-ok', 'ok'], down: ['down', 'b-bad', 'bad'], maintenance: ['maintenance', 'b-maint', 'maintenance'] };

function service(m) {
  const [word, cls, ic] = BADGE[m.status] || ['waiting for the first check', 'b-neutral', 'wait'];
  const days = Array.isArray(m.days) ? m.days : [];
  const ms = Array.isArray(m.responseMs) && m.responseMs.length === days.length ? m.responseMs : [];
  const avg = ms.length ? averageResponse(days, ms) : -1;
  const kids = [h('div', { class: 'top' }, h('span', { class: 'name' }, m.name),
    avg >= 0 ? h('span', { class: 'resp' }, avg + ' ms average response') : null,
    m.uptime >= 0 ? h('span', { class: 'uptime' }, m.uptime.toFixed(2) + ' % uptime') : null,
    h('span', { class: 'badge ' + cls }, icon(ic), word))];
  if (days.length) {
    let outage = 0, short = 0, checks = 0, fails = 0;
    const bars = days.map(([c, f], i) => {
      const cl = dayClass(c, f);
      if (cl === 'bad') outage++;
      if (cl === 'warning') short++;
      checks += c; fails += f;
      const text = dayText(dayBefore(window.statusToday, days.length - 1 - i), c, f, ms.length ? ms[i] : -1);
      return h('div', { class: 'bar ' + cl, 'data-tip': text });
    });
    const up = checks ? (100 * (checks - fails) / checks).toFixed(2) + ' % uptime' : 'no data';
    kids.push(h('div', { class: 'bars', role: 'img', 'aria-label': 'Last ' + days.length + ' days: ' + up + ', ' + outage + (outage === 1 ? ' day' : ' days') + ' with an outage, ' + short + (short === 1 ? ' day' : ' days') + ' with short failures' }, bars),
      h('div', { class: 'axis', 'aria-hidden': 'true' }, h('span', {}, days.length + ' days ago'), h('span', {}, 'Today')));
  }
  return h('div', { class: 'service' }, kids);
}
// Whether each group is open, as the visitor left it, across reloads.
const openGroups = new Map();
// The services without a group first, then one collapsible section per
// group in the order of their names, its heading summing up its services.
function services(mons) {
  const loose = mons.filter(m => !m.group);
  const names = [...new Set(mons.filter(m => m.group).map(m => m.group))].sort((a, b) => a.localeCompare(b));
  const out = loose.length ? [h('div', { class: 'card' }, loose.map(service))] : [];
  for (const name of names) {
    const members = mons.filter(m => m.group === name);
    const down = members.filter(m => m.status === 'down').length;
    const waiting = members.every(m => m.status !== 'up' && m.status !== 'down');
    const [word, cls, ic] = down ? [down + ' of ' + members.length + ' down', 'b-bad', 'bad']
      : waiting ? ['waiting for the first check', 'b-neutral', 'wait'] : ['operational', 'b-ok', 'ok'];
    const d = h('details', { class: 'group card', open: openGroups.has(name) ? openGroups.get(name) : true },
      h('summary', {}, h('span', { class: 'name' }, name),
        h('span', { class: 'count' }, members.length + (members.length === 1 ? ' service' : ' services')),
        h('span', { class: 'badge ' + cls }, icon(ic), word)),
      members.map(service));
    d.addEventListener('toggle', () => openGroups.set(name, d.open));
    out.push(d);
  }
  return out;
}
function incident(i) {
  const resolved = i.status === 'resolved';
  const ups = Array.isArray(i.updates) ? i.updates : [];
  return h('article', { class: 'incident' },
    h('div', { class: 'top' }, h('h3', {}, i.title),
      h('span', { class: 'badge ' + (resolved ? 'b-ok' : 'b-warn') }, icon(resolved ? 'ok' : 'warn'), i.status)),
    h('p', { class: 'when' }, 'Started ' + dateText(i.created) + (resolved && i.resolved ? ' · Resolved ' + dateText(i.resolved) : '')),
    ups.length ? h('ol', {}, ups.map(u => h('li', {}, h('time', { datetime: new Date(u.time * 1000).toISOString() }, timeText(u.time)), u.text))) : null);
}

// One span of maintenance: in progress or scheduled, its times in the
// reader's own zone, and what the operators wrote about it.
function maintenanceItem(w) {
  return h('article', { class: 'incident' },
    h('div', { class: 'top' }, h('h3', {}, w.title),
      h('span', { class: 'badge ' + (w.ongoing ? 'b-maint' : 'b-neutral') }, icon(w.ongoing ? 'maintenance' : 'wait'), w.ongoing ? 'in progress' : 'scheduled')),
    h('p', { class: 'when' }, timeText(w.start) + ' to ' + timeText(w.end)),
    w.description ? h('p', { class: 'text' }, w.description) : null);
}

async function load() {
  let st;
  try {
    const r = await fetch('/status.json', { cache: 'no-store' });
    if (!r.ok) throw new Error(r.statusText);
    st = await r.json();
    if (!st || typeof st !== 'object') throw new Error('bad reply');
  } catch (_) {
    setBanner('error', 'The status could not be loaded. Try again in a moment.', 'bad');
    return;
  }
  const known = BANNER[st.overall];
  if (known) setBanner(st.overall, known[0], known[1]);
  else setBanner('other', String(st.overall), 'wait');
  window.statusToday = st.today || new Date().toISOString().slice(0, 10);
  const maint = Array.isArray(st.maintenance) ? st.maintenance : [];
  document.getElementById('maintsec').hidden = !maint.length;
  document.getElementById('maintenance').replaceChildren(...maint.map(maintenanceItem));
  const mons = Array.isArray(st.monitors) ? st.monitors : [];
  document.getElementById('services').replaceChildren(...(mons.length ? services(mons) : [h('div', { class: 'card' }, h('p', { class: 'empty' }, 'No services are published yet.'))]));
  const incs = Array.isArray(st.incidents) ? st.incidents : [];
  document.getElementById('incidents').replaceChildren(...(incs.length ? incs.map(incident) : [h('p', { class: 'empty' }, 'No incidents in the last 14 days.')]));
  document.getElementById('updated').textContent = 'Last read ' + new Date().toLocaleTimeString() + '.';
}

// Hover text for the bars, drawn by the page so it shows at once.
const tip = document.getElementById('tip');
document.addEventListener('mouseover', e => {
  const bar = e.target.closest && e.target.closest('.bar');
  if (!bar) { tip.hidden = true; return; }
  tip.textContent = bar.dataset.tip;
  tip.hidden = false;
  const r = bar.getBoundingClientRect();
  tip.style.left = Math.max(4, Math.min(window.innerWidth - tip.offsetWidth - 4, r.left + r.width / 2 - tip.offsetWidth / 2)) + 'px';
  tip.style.top = (r.top - tip.offsetHeight - 6) + 'px';
});

// The history, page `n`: newest incidents first, with links to the pages
// before and after it.
async function showHistory(n) {
  const list = document.getElementById('histlist');
  const pager = document.getElementById('pager');
  let hist;
  try {
    const r = await fetch('/status/history.json?page=' + n, { cache: 'no-store' });
    if (!r.ok) throw new Error(r.statusText);
    hist = await r.json();
    if (!hist || !Array.isArray(hist.incidents)) throw new Error('bad reply');
  } catch (_) {
    list.replaceChildren(h('p', { class: 'empty' }, 'The history could not be loaded. Try again in a moment.'));
    pager.replaceChildren();
    return;
  }
  list.replaceChildren(...(hist.incidents.length ? hist.incidents.map(incident)
    : [h('p', { class: 'empty' }, hist.total ? 'There is no page ' + n + '.' : 'No incidents have been published yet.')]));
  pager.replaceChildren(...(hist.pages > 1 ? [
    n > 1 ? h('a', { href: '#history/' + (n - 1) }, '← Newer') : h('span', {}),
    h('span', { class: 'muted' }, 'Page ' + n + ' of ' + hist.pages),
    n < hist.pages ? h('a', { href: '#history/' + (n + 1) }, 'Older →') : h('span', {}),
  ] : []));
}

// "#history" and "#history/N" show the history, anything else the current
// status.
function route() {
  const m = /^#history(?:\/([1-9][0-9]*))?$/.exec(location.hash);
  document.getElementById('current').hidden = !!m;
  document.getElementById('history').hidden = !m;
  if (!m) return;
  showHistory(m[1] ? Number(m[1]) : 1);
  document.getElementById('histh').focus();
}
window.addEventListener('hashchange', route);

route();
load();
setInterval(load, 30000);
