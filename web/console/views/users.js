// The people view: the list of accounts with their roles, adding and
// deleting a person, and setting a password; for administrators also who has
// two-factor sign-in, resetting it, and requiring it of everyone.
// passwordForm() serves the account view.

// ---------------------------------------------------------------- people

async function viewUsers() {
  setHeader('People', isAdmin() ? 'Add person' : null, userForm);
  const access = isAdmin() ? await api('GET', 'settings/access') : null;
  const withCodes = new Set(access ? list(access.totpUsers) : []);
  const headers = ['Name', 'E-mail', 'Role', 'Personal topic'].concat(access ? ['Two-factor'] : [], ['']);
  const people = h('div', { class: 'list' }, table('People', headers, S.users.map(u => [
    h('strong', {}, u.name, u.id === S.me.id ? h('span', { class: 'muted' }, ' (you)') : null), u.email,
    u.role === 'admin' ? badge('accent', 'administrator', 'lock') : badge('neutral', 'member', 'account'),
    h('code', {}, u.topic),
    ...(access ? [withCodes.has(u.id) ? badge('ok', 'on', 'lock') : badge('neutral', 'off')] : []),
    // The buttons wrap rather than push the table past the page.
    isAdmin() ? h('div', { class: 'row actions-wrap' }, h('button', { class: 'small', 'aria-label': 'Set password: ' + u.name, onclick: () => passwordForm(u) }, 'Set password'),
      withCodes.has(u.id) ? h('button', { class: 'small', 'aria-label': 'Reset two-factor: ' + u.name, onclick: () => act(async () => {
        if (!await confirmBox('Reset two-factor sign-in of ' + u.name + '?', u.name + ' then signs in with the password alone' +
          (access.requireTOTP ? ' and sets up a new code at once.' : '.') + ' Their recovery codes stop working.', 'Reset')) return;
        await api('DELETE', 'users/' + u.id + '/totp');
        notice('Two-factor sign-in reset for ' + u.name);
        render(false);
      }) }, 'Reset two-factor') : null,
      u.id !== S.me.id ? h('button', { class: 'small danger', 'aria-label': 'Delete: ' + u.name, onclick: () => act(async () => {
        if (!await confirmBox('Delete ' + u.name + '?', u.name + ' can no longer sign in; their sessions and API keys stop working at once.', 'Delete person')) return;
        await api('DELETE', 'users/' + u.id);
        notice('Deleted: ' + u.name);
        render(false);
      }) }, 'Delete') : null) : null,
  ])));
  if (!access) return people;
  return h('div', {}, requireCard(access), people);
}
// Administrators require two-factor sign-in of everyone, or not.
function requireCard(access) {
  const box = h('input', { type: 'checkbox', name: 'requireTOTP', checked: access.requireTOTP, onchange: () => act(async () => {
    try {
      await api('PUT', 'settings/access', { requireTOTP: box.checked });
    } catch (e) { box.checked = !box.checked; throw e; }
    notice(box.checked ? 'Two-factor sign-in is required' : 'Two-factor sign-in is optional');
    render(false);
  }) });
  return h('section', { class: 'card', style: 'margin-bottom:1rem' }, h('h2', {}, 'Two-factor sign-in'),
    checkField('Require it for everyone', box),
    h('p', { class: 'muted small' }, 'People without it set it up at their next sign-in, before anything else. API keys are not affected.'));
}
function userForm() {
  formDialog({
    title: 'Add person', submitLabel: 'Add person',
    fields: [field('Name', h('input', { name: 'name', autofocus: true })),
      field('E-mail', h('input', { name: 'email', type: 'email' })),
      field('Phone (optional)', h('input', { name: 'phone', type: 'tel' })),
      field('Password', h('input', { name: 'password', type: 'password', autocomplete: 'new-password' }), 'At least 10 characters'),
      field('Role', select('role', [['member', 'Member'], ['admin', 'Administrator']], 'member'))],
    submit: async f => {
      const u = await api('POST', 'users', { name: val(f, 'name'), email: val(f, 'email'), phone: val(f, 'phone'), password: f.elements.password.value, role: val(f, 'role') });
      notice('Added: ' + u.name);
      render(false);
    },
  });
}
function passwordForm(u) {
  const own = u.id === S.me.id;
  formDialog({
    title: own ? 'Change your password' : 'Set password for ' + u.name, submitLabel: 'Set password',
    fields: [field('New password', h('input', { name: 'password', type: 'password', autocomplete: 'new-password', autofocus: true }), 'At least 10 characters'),
      own ? h('p', { class: 'muted small' }, 'You will be signed out everywhere, here too.') : null],
    submit: async f => {
      await api('POST', 'users/' + u.id + '/password', { password: f.elements.password.value });
      if (own) { S.me = null; notice('Password changed. Sign in with the new password.'); start(); return; }
      notice('Password set for ' + u.name);
    },
  });
}
