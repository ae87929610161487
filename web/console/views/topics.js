// The topics view: a topic's messages as they arrive over a server-sent
// event stream, and publishing to it. The shell calls closeStream() before
// every render, so at most one stream is open.

// ---------------------------------------------------------------- topics

function closeStream() { if (S.stream) { S.stream.close(); S.stream = null; } }
async function viewTopics() {
  setHeader('Topics');
  const msgs = h('ul', { class: 'msgs', 'aria-live': 'polite', 'aria-label': 'Messages' });
  const empty = h('p', { class: 'muted', style: 'padding:.75rem' }, 'No messages on this topic yet.');
  const status = h('span', { class: 'small muted', role: 'status' });
  const topicIn = h('input', { name: 'topic', value: S.topic, autocomplete: 'off' });
  const watch = h('form', { class: 'row', style: 'align-items:flex-end' },
    h('div', { style: 'flex:1;min-width:12rem' }, field('Topic', topicIn)),
    h('div', { class: 'field' }, h('button', { type: 'submit' }, 'Watch')));
  watch.addEventListener('submit', e => {
    e.preventDefault();
    const t = topicIn.value.trim();
    if (!t) return;
    S.topic = t;
    render(false);
  });
  const pubForm = h('form', { novalidate: true },
    field('Message', h('textarea', { name: 'message', rows: 3 })),
    h('div', { class: 'grid2' },
      field('Title', h('input', { name: 'title' })),
      field('Priority', select('priority', [['1', '1 (minimum)'], ['2', '2 (low)'], ['3', '3 (default)'], ['4', '4 (high)'], ['5', '5 (urgent)']], '3'))),
    field('Tags', h('input', { name: 'tags', placeholder: 'disk, warning' }), 'Separate tags with commas.'),
    h('button', { class: 'primary', type: 'submit' }, 'Publish to ' + S.topic));
  pubForm.addEventListener('submit', async e => {
    e.preventDefault();
    await act(async () => {
      // Header values travel as Latin-1 bytes, so a title or tags beyond
      // ASCII go as the query parameters the server reads the same way.
      const headers = { 'Priority': val(pubForm, 'priority') };
      const query = new URLSearchParams();
      for (const [name, short, value] of [['Title', 't', val(pubForm, 'title')], ['Tags', 'ta', val(pubForm, 'tags')]]) {
        if (!value) continue;
        if (/^[\x20-\x7e]*$/.test(value)) headers[name] = value; else query.set(short, value);
      }
      const qs = query.toString();
      const res = await fetch('/' + encodeURIComponent(S.topic) + (qs ? '?' + qs : ''), {
        method: 'POST', credentials: 'same-origin', body: pubForm.elements.message.value, headers,
      });
      if (res.status === 401 && S.me) { S.me = null; notice(SESSION_ENDED, 'error'); start(); return; }
      if (!res.ok) {
        let data = {};
        try { data = await res.json(); } catch (_) { data = {}; }
        throw new Error((data && data.error) || 'The message was not sent.');
      }
      pubForm.elements.message.value = '';
      notice('Published to ' + S.topic);
    });
  });
  const show = m => {
    empty.remove();
    msgs.prepend(h('li', {},
      h('div', { class: 'row small muted' }, h('time', { datetime: new Date(m.time * 1000).toISOString() }, fmtTime(m.time)),
        m.priority >= 4 ? badge(m.priority >= 5 ? 'bad' : 'warn', 'priority ' + m.priority, 'warn') : null),
      m.title ? h('strong', {}, m.title) : null,
      h('div', { style: 'white-space:pre-wrap;overflow-wrap:anywhere' }, m.message),
      list(m.tags).length ? h('div', {}, list(m.tags).map(t => h('span', { class: 'tag' }, t))) : null));
  };
  const base = origin();
  const node = h('div', { class: 'detail-grid' },
    h('div', {},
      h('section', { class: 'card' }, watch, h('div', { class: 'row' }, h('h2', {}, 'Messages on ', h('code', {}, S.topic)), status)),
      h('div', { class: 'list section' }, msgs, empty)),
    h('div', {},
      h('section', { class: 'card' }, h('h2', { style: 'margin-bottom:.6rem' }, 'Publish'), pubForm),
      h('section', { class: 'card section' }, h('h2', {}, 'Your personal topic'),
        h('p', {}, 'Escalations reach you on ', h('code', {}, S.me.topic), '.'),
        h('button', { class: 'small', onclick: () => { S.topic = S.me.topic; render(false); } }, 'Watch my topic')),
      h('section', { class: 'card section' }, h('h2', {}, 'From the command line'),
        h('p', { class: 'small muted' }, 'Publish with an API key (create one under Account):'),
        h('pre', {}, 'curl -H "Authorization: Bearer $TOLVERN_KEY" \\\n  -H "Title: Backup" -d "Backup finished" \\\n  ' + base + '/' + S.topic),
        h('p', { class: 'small muted' }, 'Follow the topic as JSON lines:'),
        h('pre', {}, 'curl -sN -H "Authorization: Bearer $TOLVERN_KEY" \\\n  ' + base + '/' + S.topic + '/json'))));
  const topic = S.topic;
  return {
    node,
    mount: () => {
      closeStream();
      const es = new EventSource('/' + encodeURIComponent(topic) + '/sse?since=all');
      S.stream = es;
      es.addEventListener('open', () => { status.textContent = 'Live'; });
      es.addEventListener('error', () => { status.textContent = es.readyState === EventSource.CLOSED ? 'Disconnected' : 'Reconnecting…'; });
      es.addEventListener('message', e => {
        let m;
        try { m = JSON.parse(e.data); } catch (_) { return; }
        if (m && typeof m.message === 'string') show(m);
      });
    },
  };
}
