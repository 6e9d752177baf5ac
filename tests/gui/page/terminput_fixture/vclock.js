// A virtual clock for page code that takes its timers from outside: timers run only when the
// test moves time on, in the order they fall due.
export function vclock() {
  let now = 0;
  let id = 0;
  const due = new Map();
  return {
    now: () => now,
    later: (fn, ms) => {
      due.set(++id, { at: now + ms, fn });
      return id;
    },
    cancel: (t) => due.delete(t),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...due.entries()].filter(([, d]) => d.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!next) break;
        due.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
}
