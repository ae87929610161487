/*
 * Tolvern analytics: counts page views and events on your website.
 *
 * Include it in every page, with the id of your website from the console:
 *   <script defer src="https://your-tolvern/script.js" data-website="WEBSITE-ID"></script>
 *
 * It sets no cookies and stores nothing in the browser. For each page view it
 * sends the page's host name and path, the referrer of the first view and the
 * browser's language; nothing is sent when the browser asks for Do Not Track.
 *
 * Options, as attributes of the script element:
 *   data-hash     count the part after "#" as part of the page path
 *   data-auto="false"  send no views by itself; call tolvern.view() instead
 *
 * Custom events: tolvern.track("signup", { plan: "pro" })
 */
(function () {
  var me = document.currentScript ||
    document.querySelector('script[src*="/script.js"][data-website]');
  if (!me) return;
  var website = me.getAttribute('data-website');
  if (!website) return;
  var base = me.src.split('?')[0].replace(/\/script\.js$/, '');
  var useHash = me.hasAttribute('data-hash');
  var nav = navigator;
  var dnt = [nav.doNotTrack, window.doNotTrack, nav.msDoNotTrack].indexOf('1') >= 0;
  var first = true;
  var last = null;

  function send(body) {
    if (dnt) return;
    try {
      body.website = website;
      body.hostname = location.hostname;
      body.language = nav.language || '';
      var text = JSON.stringify(body);
      var url = base + '/api/send';
      var sent = false;
      try {
        sent = nav.sendBeacon && nav.sendBeacon(url, new Blob([text], { type: 'text/plain' }));
      } catch (e) { sent = false; }
      if (!sent && window.fetch) {
        fetch(url, {
          method: 'POST', body: text, keepalive: true, mode: 'cors', credentials: 'omit',
          headers: { 'Content-Type': 'text/plain' }
        }).catch(function () {});
      }
    } catch (e) { /* never break the page */ }
  }

  function path() { return location.pathname + (useHash ? location.hash : ''); }

  function view() {
    var p = path();
    if (p === last) return;
    last = p;
    send({ path: p, referrer: first ? document.referrer : '' });
    first = false;
  }

  function track(name, data) {
    name = name == null ? '' : String(name).slice(0, 80);
    if (!name) return;
    send({ path: location.pathname, referrer: '', event: name, data: data });
  }

  // Single-page sites: a view after each history change.
  var hist = window.history;
  ['pushState', 'replaceState'].forEach(function (fn) {
    var orig = hist[fn];
    if (typeof orig !== 'function') return;
    hist[fn] = function () {
      var out = orig.apply(this, arguments);
      view();
      return out;
    };
  });
  window.addEventListener('popstate', view);
  if (useHash) window.addEventListener('hashchange', view);

  window.tolvern = { view: view, track: track };

  if (me.getAttribute('data-auto') !== 'false') {
    if (document.readyState === 'complete') view();
    else window.addEventListener('load', view);
  }
})();
