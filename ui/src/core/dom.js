// Element building without HTML strings: attributes are set as attributes,
// "on<event>" keys add listeners, children are nodes or text.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c);
  }
  return node;
}

export function button(label, onclick, attrs = {}) {
  return el('button', { type: 'button', ...attrs, onclick }, label);
}

// A labelled field: the label names the control for keyboard and screen
// reader users.
export function field(labelText, input) {
  if (!input.id) input.id = `f-${Math.random().toString(36).slice(2, 9)}`;
  return el('label', { class: 'field', for: input.id }, el('span', {}, labelText), input);
}

// Empties a secret input: its value and any selection inside it.
export function wipe(...inputs) {
  for (const input of inputs) if (input) input.value = '';
}

// A modal dialog over the page; resolves with the value passed to close().
export function modal(title, build, attrs = {}) {
  return new Promise((resolve) => {
    const dialog = el('dialog', { class: 'modal', 'aria-label': title, ...attrs });
    let open = true;
    const close = (value) => {
      if (!open) return;
      open = false;
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    dialog.append(el('h2', {}, title), build(close));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); close(undefined); });
    document.body.append(dialog);
    dialog.showModal();
    (dialog.querySelector('[autofocus]') ?? dialog.querySelector('input, textarea, select, button'))?.focus();
  });
}

// `cancelFirst`: Cancel has the focus, so Enter does not do what cannot be undone.
export async function confirmDialog(title, message, okLabel = 'OK', { cancelFirst = false } = {}) {
  return modal(title, (close) => el('div', {}, el('p', {}, message),
    el('div', { class: 'row' }, button(okLabel, () => close(true), { class: 'danger', 'data-role': 'confirm' }),
      button('Cancel', () => close(false), { 'data-role': 'cancel', autofocus: cancelFirst }))));
}

// `choices`: texts offered as the field is filled (such as the existing folders).
export async function promptDialog(title, label, value = '', choices = null) {
  return modal(title, (close) => {
    const listId = choices?.length ? `choices-${Math.random().toString(36).slice(2, 9)}` : null;
    const input = el('input', { type: 'text', value, 'data-role': 'prompt', list: listId });
    // The Enter is used up here: left to run on, it would press the button
    // that opened the prompt (focus goes back there) and open it again.
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      close(input.value);
    });
    return el('div', {}, field(label, input),
      listId ? el('datalist', { id: listId }, ...choices.map((c) => el('option', { value: c }))) : null,
      listId ? el('ul', { class: 'list small prompt-choices', 'aria-label': 'Existing choices' }, ...choices.map((c) => {
        const li = el('li', { tabindex: '0', 'data-choice': c }, c || 'The top level');
        li.addEventListener('click', () => close(c));
        li.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); close(c); } });
        return li;
      })) : null,
      el('div', { class: 'row' }, button('OK', () => close(input.value), { 'data-role': 'confirm' }),
        button('Cancel', () => close(undefined))));
  });
}
