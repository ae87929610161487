// The subscription form under the incidents: offered when the server takes
// subscriptions (GET /status/subscribe says so), it posts the address and
// shows the server's answer or its refusal. The feed link beside it is
// always there.

async function setUpSubscribe() {
  const form = document.getElementById('subscribe');
  const out = document.getElementById('subresult');
  try {
    const r = await fetch('/status/subscribe', { cache: 'no-store' });
    const st = r.ok ? await r.json() : null;
    if (!st || st.available !== true) return;
  } catch (_) { return; }
  const show = (ok, text) => {
    out.className = 'result ' + (ok ? 'ok' : 'bad');
    out.replaceChildren(icon(ok ? 'ok' : 'bad'), h('span', {}, text));
  };
  form.hidden = false;
  form.addEventListener('submit', async e => {
    e.preventDefault();
    out.className = 'result';
    out.replaceChildren();
    const email = form.elements.email.value.trim();
    if (!email) { show(false, 'Enter your e-mail address.'); return; }
    const button = form.querySelector('button');
    button.disabled = true;
    try {
      const r = await fetch('/status/subscribe', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email }) });
      let body = {};
      try { body = await r.json(); } catch (_) { /* no JSON */ }
      if (r.ok) {
        show(true, body.message || 'Check your inbox.');
        form.reset();
      } else {
        show(false, (body && body.error) || 'The request failed. Try again in a moment.');
      }
    } catch (_) {
      show(false, 'The request failed. Try again in a moment.');
    } finally {
      button.disabled = false;
    }
  });
}

setUpSubscribe();
