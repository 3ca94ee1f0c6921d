// A stand-in for window.matchMedia whose answers a test can flip.
export function fakeMedia(initial: Record<string, boolean>) {
  const state = { ...initial };
  const lists = new Map<string, { list: MediaQueryList; listeners: Set<(e: MediaQueryListEvent) => void> }>();
  const matchMedia = (query: string): MediaQueryList => {
    let entry = lists.get(query);
    if (!entry) {
      const listeners = new Set<(e: MediaQueryListEvent) => void>();
      const list = {
        media: query,
        get matches() {
          return state[query] ?? false;
        },
        addEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.add(fn),
        removeEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.delete(fn),
      } as unknown as MediaQueryList;
      entry = { list, listeners };
      lists.set(query, entry);
    }
    return entry.list;
  };
  return {
    matchMedia,
    set(query: string, value: boolean) {
      state[query] = value;
      const entry = lists.get(query);
      for (const fn of entry?.listeners ?? []) fn({ matches: value, media: query } as MediaQueryListEvent);
    },
    listenerCount: () => [...lists.values()].reduce((n, e) => n + e.listeners.size, 0),
  };
}
