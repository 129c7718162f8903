// A page whose save before closing never answers; the picture tells the
// test the page is ready for its stop signals.
window.__ZUVO_BEFORE_CLOSE__ = () => new Promise(() => {});
await shot('stuck');
await new Promise(() => {});
