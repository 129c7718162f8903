// Test extension: pairs with the desktop program through its native host,
// then clips one page with the token it was given.
const port = chrome.runtime.connectNative('quvant.clipper');
port.onMessage.addListener((reply) => {
  if (reply.type === 'paired') {
    port.postMessage({
      type: 'clip',
      extensionId: chrome.runtime.id,
      token: reply.token,
      url: 'https://example.org/smoke',
      title: 'Smoke clip',
      markdown: '# Smoke clip\n\nSaved from a real browser.',
    });
  }
});
port.postMessage({ type: 'pair', extensionId: chrome.runtime.id });
