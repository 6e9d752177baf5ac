// Puts the terminal view's functions on the page for the scenario to call.
import * as T from './term.js';

window.T = T;
window.termReady = true;
