// The remote desktop tab: one view per device showing its screen on a canvas (WebCodecs), with
// zoom and pan by region requests, the remote pointer shape, mouse and keyboard to the host, the
// mouse grab and the device's sound through an audio worklet (rdsnd.js).
//
// How the sessions view uses it (the whole contract; nothing else is needed from this module):
//
//   import * as RD from './rdtab.js';
//
//   RD.rdInit(ctx)              once, before anything else. ctx:
//       call(method, ...args) -> Promise      the bridge (window.vantrel)
//       log(text)                             one line into the app window's log (app.log)
//       toast(text)                           a short message to the person
//       sessions() -> bool                    the page is in sessions mode
//       changed(devId)                        a view's state changed: redraw the tab's title and
//                                             tool bar (sound and grab buttons, below)
//       current() -> devId | null             the device of the current tab when it is a remote
//                                             desktop tab (else null)
//       popup() -> bool                       a popup or viewer of the page is open (keys stay
//                                             with the page)
//   RD.rdEvent(name, payload, device) -> bool
//       from window.__vlEvent before every other handler; true when the event was taken
//       (rdFrame rdState rdCursor rdSize rdAudio rdAudioFmt rdAudioEnd resume).
//   const v = RD.rdMount(el, dev)   dev = {id, name}; el = the tab body (emptied and filled here,
//       given the keyboard focus by the caller when the tab is chosen: tabindex is set here).
//       Called on every draw of the tab: the view object survives tab and mode switches, a
//       second call with another element moves it there. Returns the view:
//     v.close()          the tab was closed: release held keys and buttons, stop sound, rd.close
//     v.resize()         the pane's size may have changed (the view also watches its own body)
//     v.keyDown(ev) / v.keyUp(ev) -> bool   offered first while the tab has the keyboard; true
//                        when the host took the key (the page's own shortcuts must not run)
//     v.grab() / v.ungrab() / v.grabbed() -> bool / v.shows() -> bool (a picture is shown)
//     v.sound(on) / v.soundOn() -> bool    the speaker button (call sound() inside the click)
//   RD.rdSweep()                after every draw of the page and on visibility changes: pauses
//       views that cannot be seen, opens those that can.
//   RD.rdKeyUp(ev)              every key release at the window level (capture phase), wherever
//       the focus is; also does the Ctrl+Alt chord.  RD.rdKeyDownAnywhere(ev): every key press
//       at the window level before anything else (the chord check only).
//   RD.rdBlur()                 the window lost the focus: release everything everywhere, ungrab.
//   RD.rdRoutes(devices)        after each status snapshot, the page's device records (state.js:
//       id, status, la, ra, sinceAt, tunnel):
//       reopens a view whose route changed.
//   RD.rdGrabSync()             after every draw: releases a grab the current tab no longer shows.
//   Titles and icons for the buttons: RD.RD_SOUND_TITLE(on), RD.RD_SOUND_ICON(on),
//       RD.RD_GRAB_TITLE(grabbed), RD.RD_GRAB_HINT; names RD.RD_SID(dev) ('dev:@rd'), RD.RD_ICON,
//       RD.RD_NAME.
export {};
