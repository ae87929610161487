// The element builder of the console and the status page: h() makes an
// element with its attributes, listeners and children, append() adds
// children to one. Joined into each page's one script, so both are globals.

// ---------------------------------------------------------------- helpers

// Builds an element: h('button', {class: 'primary', onclick: fn}, 'Save').
// Attributes starting with "on" become listeners; null and false are left out.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'value') el.value = v;
    else if (k === 'checked') el.checked = !!v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  append(el, children);
  return el;
}
function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}
