// Notices, which go by themselves, and dialogs: the modal dialog with its
// focus handling, the confirmation box, the form dialog, the info dialog,
// and the readers of a submitted form's fields.

// ---------------------------------------------------------------- notices

function notice(text, kind) {
  const error = kind === 'error';
  const el = h('div', { class: 'notice ' + (error ? 'error' : 'ok'), role: error ? 'alert' : 'status' },
    icon(error ? 'bad' : 'ok'), h('span', {}, text),
    h('button', { 'aria-label': 'Dismiss', onclick: () => el.remove() }, icon('close')));
  document.getElementById('notices').append(el);
  setTimeout(() => el.remove(), error ? 7000 : 3000);
}
function clearNotices() { document.getElementById('notices').replaceChildren(); }

// ---------------------------------------------------------------- dialogs

// A modal dialog: focus moves in, Tab stays inside, Escape closes, and focus
// returns to the element that opened it. A click outside closes it unless it
// holds a form.
function openDialog({ title, body, foot, form, onclose }) {
  const opener = document.activeElement;
  const titleId = nextId('d');
  const closeBtn = h('button', { class: 'ghost', 'aria-label': 'Close', type: 'button' }, icon('close'));
  const inner = [
    h('div', { class: 'dhead' }, h('h2', { id: titleId }, title), closeBtn),
    h('div', { class: 'dbody' }, body),
    foot && foot.length ? h('div', { class: 'dfoot' }, foot) : null,
  ];
  const content = form ? form : h('div', {});
  append(content, inner);
  const dlg = h('dialog', { 'aria-labelledby': titleId }, content);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    dlg.close();
    dlg.remove();
    if (onclose) onclose();
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    else focusHeading();
  };
  closeBtn.addEventListener('click', close);
  dlg.addEventListener('cancel', e => { e.preventDefault(); close(); });
  dlg.addEventListener('keydown', e => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); return; }
    if (e.key !== 'Tab') return;
    const items = focusables(dlg);
    if (!items.length) return;
    const first = items[0], last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  });
  dlg.addEventListener('click', e => { if (!form && e.target === dlg) close(); });
  document.body.append(dlg);
  dlg.showModal();
  const auto = dlg.querySelector('[autofocus]') || focusables(dlg.querySelector('.dbody'))[0] || closeBtn;
  auto.focus();
  return { close, el: dlg };
}
function focusables(root) {
  if (!root) return [];
  return [...root.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])')]
    .filter(el => el.offsetParent !== null || el === document.activeElement);
}
function dialogOpen() { return !!document.querySelector('dialog[open]'); }
function closeAllDialogs() { document.querySelectorAll('dialog').forEach(d => { d.close(); d.remove(); }); }

// Asks before a destructive action; resolves to true when confirmed.
function confirmBox(title, text, okLabel) {
  return new Promise(resolve => {
    let answered = false;
    const ok = h('button', { class: 'danger', type: 'button' }, okLabel);
    const cancel = h('button', { type: 'button', autofocus: true }, 'Cancel');
    const d = openDialog({
      title, body: h('p', {}, text), foot: [cancel, ok],
      onclose: () => { if (!answered) resolve(false); },
    });
    cancel.addEventListener('click', () => d.close());
    ok.addEventListener('click', () => { answered = true; resolve(true); d.close(); });
  });
}

// A form in a dialog. `submit` gets the form element; when it resolves the
// dialog closes, when it throws the message shows inside the form.
function formDialog({ title, fields, submitLabel, submit }) {
  const err = h('div', { class: 'formerr', role: 'alert' });
  const form = h('form', { novalidate: true });
  const save = h('button', { class: 'primary', type: 'submit' }, submitLabel || 'Save');
  const cancel = h('button', { type: 'button' }, 'Cancel');
  const d = openDialog({ title, form, body: [err, fields], foot: [cancel, save] });
  cancel.addEventListener('click', () => d.close());
  form.addEventListener('submit', async e => {
    e.preventDefault();
    err.replaceChildren();
    save.disabled = true;
    try {
      const keep = await submit(form);
      if (keep !== 'keep') d.close();
    } catch (x) {
      if (!(x instanceof SignedOut)) err.replaceChildren(icon('bad'), h('span', {}, x.message || String(x)));
    } finally { save.disabled = false; }
  });
  return d;
}
function infoDialog(title, body) {
  const done = h('button', { class: 'primary', type: 'button' }, 'Done');
  const d = openDialog({ title, body, foot: [done] });
  done.addEventListener('click', () => d.close());
  return d;
}
function val(form, name) { const el = form.elements[name]; return el ? el.value.trim() : ''; }
function num(form, name) { return parseInt(val(form, name), 10) || 0; }
function checked(form, name) { const el = form.elements[name]; return !!(el && el.checked); }
