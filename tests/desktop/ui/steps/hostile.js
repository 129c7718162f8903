// A note full of hostile markup, opened in the real window: nothing of it
// runs, loads or navigates.
const out = {};
const start = location.href;
let violations = 0;
document.addEventListener('securitypolicyviolation', () => { violations++; });
click(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed'));
type('#password', PASSWORD);
click('#unlock');
click(await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed'));
await wait(() => $('#note-title').textContent === 'Hostile' && $('#preview p'), 'the note rendered');
await sleep(1500);
await shot('hostile-rendered');
const preview = $('#preview');
out.pwned = window.__pwned ?? null;
out.dangerous = $$('#preview script, #preview iframe, #preview frame, #preview object, #preview embed, #preview form, #preview meta, #preview svg, #preview link, #preview style, #preview base').length;
out.handlers = $$('#preview *').flatMap((n) => [...n.attributes].map((a) => a.name)).filter((n) => n.startsWith('on'));
out.styles = $$('#preview [style]').length;
out.hrefs = $$('#preview a[href]').map((a) => a.getAttribute('href'));
out.images = $$('#preview img').map((i) => i.getAttribute('src'));
out.external = $$('#preview [data-external]').map((a) => a.dataset.external);
out.textShown = preview.textContent.includes('<script>') && preview.textContent.includes('onerror');
// Every link that is not a web link is clicked: none navigates.
for (const a of $$('#preview a:not([data-external])')) a.click();
await sleep(500);
out.pwnedAfterClicks = window.__pwned ?? null;
out.navigated = location.href !== start;
out.fetched = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('evil.example'));
out.violations = violations;
return out;
