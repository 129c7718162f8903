// The window driver's own checks. MODE picks the run:
//   "stay": stays open until it is ended from outside (a promise nothing
//           can settle would be collected, and the probe would end the
//           window); its picture says it is up;
//   "held": counts the presses of A the test makes on the display while
//           the page waits, until A is let go;
//   "busy": types with the page's thread kept busy, as on a loaded
//           machine, and answers how many keys the page had when keys()
//           was done, and in the end.
if (MODE === 'stay') {
  await shot('up');
  for (;;) await sleep(1000);
}

let downs = 0;
let released = false;
window.addEventListener('keydown', (e) => { if (e.code === 'KeyA' || MODE === 'busy') downs += 1; }, true);
window.addEventListener('keyup', (e) => { if (e.code === 'KeyA') released = true; }, true);

if (MODE === 'held') {
  await shot('ready');
  await wait(() => released, 'A let go', 120000);
  await frames();
  return { downs };
}

const busy = setInterval(() => {
  for (const t0 = performance.now(); performance.now() - t0 < 60;);
}, 50);
await keys('type', '--delay', '40', 'lost words');
const whenDone = downs;
clearInterval(busy);
await settled(() => downs, (n) => n >= 10, 5000);
return { whenDone, inTheEnd: downs };
