// The window driver's own checks. MODE picks the run:
//   "stay": stays open until it is ended from outside (a promise nothing
//           can settle would be collected, and the probe would end the
//           window); its picture says it is up.
if (MODE === 'stay') {
  await shot('up');
  for (;;) await sleep(1000);
}
