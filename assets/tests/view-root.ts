// The element a view test renders into: a fresh one in the page for each test, on fake timers,
// and nothing of the view left behind for the next test.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, vi } from "vitest";

/**
 * Each test of the file renders into a fresh element of the page on fake timers: `take`
 * receives it (and resets the file's own state). After the test the view is unmounted, the
 * element removed, `after` run, and real time comes back.
 */
export function viewRootEach(take: (root: HTMLElement) => void, after: () => void = () => {}): void {
  let root: HTMLElement | undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    root = document.createElement("div");
    document.body.appendChild(root);
    take(root);
  });
  afterEach(async () => {
    const mounted = root!;
    await act(() => { render(null, mounted); });
    mounted.remove();
    after();
    vi.useRealTimers();
  });
}
