// The people view: the list of accounts with their roles, adding and
// deleting a person, and setting a password. passwordForm() serves the
// account view.

// ---------------------------------------------------------------- people

async function viewUsers() {
  setHeader('People', isAdmin() ? 'Add person' : null, userForm);
  return h('div', { class: 'list' }, table('People', ['Name', 'E-mail', 'Role', 'Personal topic', ''], S.users.map(u => [
    h('strong', {}, u.name, u.id === S.me.id ? h('span', { class: 'muted' }, ' (you)') : null), u.email,
    u.role === 'admin' ? badge('accent', 'administrator', 'lock') : badge('neutral', 'member', 'account'),
    h('code', {}, u.topic),
    isAdmin() ? [h('button', { class: 'small', 'aria-label': 'Set password: ' + u.name, onclick: () => passwordForm(u) }, 'Set password'),
      u.id !== S.me.id ? h('button', { class: 'small danger', 'aria-label': 'Delete: ' + u.name, onclick: () => act(async () => {
        if (!await confirmBox('Delete ' + u.name + '?', u.name + ' can no longer sign in; their sessions and API keys stop working at once.', 'Delete person')) return;
        await api('DELETE', 'users/' + u.id);
        notice('Deleted: ' + u.name);
        render(false);
      }) }, 'Delete') : null] : null,
  ])));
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
