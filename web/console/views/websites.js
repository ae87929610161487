// The websites view: the list with the last day's visitors and the
// tracking code to paste, the form, and a website's figures over a chosen
// range: the chart of page views and the top pages, referrers, browsers,
// systems, devices, countries, languages and events.

// ---------------------------------------------------------------- websites

function trackingCode(w) { return '<script defer src="' + origin() + '/script.js" data-website="' + w.id + '"></' + 'script>'; }
const regionNames = (() => { try { return new Intl.DisplayNames(undefined, { type: 'region' }); } catch (_) { return null; } })();
const languageNames = (() => { try { return new Intl.DisplayNames(undefined, { type: 'language' }); } catch (_) { return null; } })();
function regionName(c) { try { return /^[A-Za-z]{2}$/.test(c) && regionNames ? regionNames.of(c.toUpperCase()) : c; } catch (_) { return c; } }
function languageName(c) { try { return /^[A-Za-z]{2,3}$/.test(c) && languageNames ? languageNames.of(c.toLowerCase()) : c; } catch (_) { return c; } }

async function viewWebsites(arg) {
  if (arg) return websiteDetail(arg);
  setHeader('Websites', isAdmin() ? 'Add website' : null, () => websiteForm());
  const [sites, sum] = await Promise.all([api('GET', 'websites'), api('GET', 'website-summary')]);
  const ws = list(sites);
  if (!ws.length) return h('div', { class: 'list' }, emptyState('websites', 'No websites yet. Add one to count its visitors without cookies.', isAdmin() ? 'Add website' : null, () => websiteForm()));
  return h('div', { class: 'list' }, table('Websites', ['Website', 'Visitors (24 h)', 'Page views (24 h)', 'Tracking code', ''], ws.map(w => {
    const s = sum[w.id] || { visitors: 0, views: 0 };
    return [
      h('div', { class: 'title-cell' }, h('a', { href: '#websites/' + w.id }, h('strong', {}, w.name)), h('span', { class: 'muted' }, w.domain || 'any host')),
      String(s.visitors || 0), String(s.views || 0),
      h('code', { style: 'overflow-wrap:anywhere' }, trackingCode(w)),
      isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Edit: ' + w.name, onclick: () => websiteForm(w) }, 'Edit'),
        h('button', { class: 'small danger', 'aria-label': 'Delete: ' + w.name, onclick: () => deleteResource('websites', w, 'the website "' + w.name + '"', 'All its recorded page views and events are lost.') }, 'Delete')] : null,
    ];
  })));
}
function websiteForm(w) {
  const edit = !!w;
  w = w || { name: '', domain: '' };
  formDialog({
    title: edit ? 'Edit website' : 'Add website',
    fields: [field('Name', h('input', { name: 'name', value: w.name, autofocus: true })),
      field('Domain', h('input', { name: 'domain', value: w.domain, placeholder: 'example.com' }), 'Only reports from this host are counted; leave empty to accept any.')],
    submit: async f => {
      const saved = await api(edit ? 'PUT' : 'POST', 'websites' + (edit ? '/' + w.id : ''), { name: val(f, 'name'), domain: val(f, 'domain') });
      notice('Website saved: ' + saved.name);
      render(false);
      if (!edit) setTimeout(() => infoDialog('Tracking code', [h('p', {}, 'Paste this into the pages of ' + saved.name + ':'), h('pre', {}, trackingCode(saved))]), 0);
    },
  });
}
async function websiteDetail(id) {
  const sites = list(await api('GET', 'websites'));
  const w = sites.find(x => x.id === id);
  if (!w) throw new Error('not found');
  const st = await api('GET', 'websites/' + encodeURIComponent(id) + '/stats?range=' + S.siteRange);
  setHeader(w.name);
  const ranges = h('div', { class: 'seg', role: 'group', 'aria-label': 'Range' }, ['24h', '7d', '30d', '90d'].map(r =>
    h('button', { 'aria-pressed': S.siteRange === r ? 'true' : 'false', onclick: () => { S.siteRange = r; render(false); } }, r)));
  const stat = (k, v) => h('div', { class: 'stat' }, h('div', { class: 'k' }, k), h('div', { class: 'v' }, v));
  const series = list(st.series);
  const top = Math.max(0, ...series.map(p => p.views));
  const label = p => (st.bucket === 'hour' ? fmtTime(p.t) : fmtDate(p.t)) + ': ' + p.views + ' views, ' + p.visitors + ' visitors';
  const chart = h('div', { class: 'chart', role: 'img', 'aria-label': 'Page views per ' + (st.bucket || 'day') + ', ' + series.length + ' bars, largest ' + top },
    series.map(p => h('div', { class: 'bar', title: label(p), style: 'height:' + (p.views ? Math.max(2, 100 * p.views / (top || 1)) : 0) + '%' })));
  const topList = (title, rows, name) => h('section', { class: 'list' },
    table(title, [title, 'Visitors', 'Views'], list(rows).length ? list(rows).map(r => [name ? name(r.name) : r.name, String(r.visitors), String(r.views)]) : [[h('span', { class: 'muted' }, 'No data'), '', '']]));
  return h('div', {},
    h('p', {}, h('a', { href: '#websites' }, '← All websites')),
    h('div', { class: 'toolbar' }, ranges),
    h('div', { class: 'stats' }, stat('Visitors', st.visitors || 0), stat('Page views', st.views || 0), stat('Visits', st.visits || 0),
      stat('Bounce rate', st.bounceRate < 0 || st.bounceRate === undefined ? 'no data' : Math.round(st.bounceRate) + ' %'), stat('Online now', st.online || 0)),
    chart,
    h('div', { class: 'tops' }, topList('Pages', st.pages), topList('Referrers', st.referrers), topList('Browsers', st.browsers),
      topList('Systems', st.systems), topList('Devices', st.devices), topList('Countries', st.countries, regionName),
      topList('Languages', st.languages, languageName), topList('Events', st.events)),
    h('section', { class: 'section' }, h('h2', {}, 'Tracking code'), h('pre', {}, trackingCode(w))));
}
