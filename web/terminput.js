// Terminal input and the session tools of the key bar: keys, composed text and paste to the
// active session, pointer selection, copy, links and mouse forwarding, hover motion, asking for
// history, and the key bar (the "+" note, the ink tools, paste, snippets, the MCP switch).
//
// The sessions view owns the tabs, panes and frames; it hands this module one context object
// and calls back into the object termInputInit answers.
//
// ---- The context `ctx` (supplied by the sessions view) --------------------------------------
//   call(method, ...args)   the page's bridge call: a Promise of the answer; rejects with an
//                           Error whose message is the program's text.
//   target()                the input target set after every redraw: {pane, dev, sid} (the
//                           active pane's key, its device id and session id) or null.
//   termFocused()           true while the terminal has the keyboard (sessions mode, focus
//                           'term', a target exists).
//   pane(paneKey)           the drawn state of a pane or null: {el, f, v, key}
//                             el   the element drawGrid draws into; it is the box that scrolls
//                                  (scrollTop) when the pane scrolls locally;
//                             f    the last frame of the session (the server's record);
//                             v    the view drawGrid last drew (gridView's answer);
//                             key  the key of this pane's session in term.js's stores (held
//                                  scroll-back, big board, selection owner).
//   paneAt(node)            the pane key of the pane a DOM node lies in, or null.
//   linkDown(dev)           true while the device's session link is down.
//   signalGone(dev)         true while the daemon's signaling to a remote device is gone (Enter
//                           then asks daemon.hurry, once a second at most).
//   knock(dev)              wakes the device's session link (the sessions view's knock).
//   devName(dev)            the device's shown name.
//   reachable(dev)          true when the device can be reached for sessions (the snippet
//                           button and the MCP switch show only then).
//   activate(paneKey)       makes that pane the active one and gives the terminal the focus.
//   redraw()                asks the page to redraw (pane bars read copyNote below).
//   show(message)           a passing note.
//   help()                  opens the shortcut help dialog (F1).
//   dialogOpen()            true while any dialog or popup of the page is open.
//   newSessionAt(dev, name, dir, cmd)  starts a session on the device named `name`, in folder
//                           `dir` ('' for the device's default), running `cmd`.
//   now(), later(fn, ms), cancel(t)    the page's clock and timers (Date.now, setTimeout and
//                           clearTimeout in the page; a test gives virtual ones).
//   storage                 the page's localStorage (snippets live under "vl.snippets").
//
// ---- What termInputInit answers --------------------------------------------------------------
//   keyDown(e)        the document's keydown, after the page-wide shortcuts (keys.js) passed and
//                     while ctx.termFocused(): routes the key; answers true when it took it.
//   drawn(paneKey)    after a pane was drawn: places the hidden input at the cursor, keeps the
//                     selection's drag, and asks for history when the rules say so.
//   scrolled(paneKey) after a pane's element scrolled: asks for history when needed.
//   sessClip(ev)      the sessClip event ({sid, t}): copies the text when the session is watched.
//   wheelUps(dev, sid, x, y, n)  the big board's request: n wheel-up presses at a cell.
//   clearScreen()     Ctrl+Shift+K (keys.js 'termClear'): sess.clearbuf for the active session.
//   copyNote(paneKey) the pane bar's copy note: "복사했습니다", "복사하지 못했습니다" or ''.
//   composing(paneKey) true while an input method composes into that pane (its cursor hides).
//   ink()             the ink tool that is on ('' for none): keys.js's `ink` for Escape.
//   inkOff()          switches the ink tool off (Escape with a tool on).
//   keybar(el)        draws the key bar into el; call again after every redraw (it redraws only
//                     what changed, and re-sends overlay.tool when needed).
//   resized()         the window was resized: re-checks the overlay's hole and the input's place.
//   input             the hidden input element `termin` (the page appends it to the body).
//
// The document-level listeners (paste, pointer, wheel over panes) are installed by
// termInputInit itself; the hidden input carries its own composition and input listeners.

export function termInputInit(ctx) {
  void ctx;
  throw new Error('terminal input: not built yet');
}
