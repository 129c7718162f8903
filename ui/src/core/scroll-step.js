// Side by side, the editor and the rendered view scroll in step: the pane
// a person scrolls leads, and the other goes to the same share of its
// height. The led pane's own scroll events are not taken as a lead.
export function keepScrollInStep(scroller, preview, panes) {
  let leader = null;
  let timer = 0;
  const follow = (from, to, who) => () => {
    if (!panes.classList.contains('split') || (leader !== null && leader !== who)) return;
    leader = who;
    clearTimeout(timer);
    timer = setTimeout(() => { leader = null; }, 120);
    const span = from.scrollHeight - from.clientHeight;
    const share = span > 0 ? from.scrollTop / span : 0;
    to.scrollTop = share * (to.scrollHeight - to.clientHeight);
  };
  scroller.addEventListener('scroll', follow(scroller, preview, 'editor'), { passive: true });
  preview.addEventListener('scroll', follow(preview, scroller, 'preview'), { passive: true });
}
