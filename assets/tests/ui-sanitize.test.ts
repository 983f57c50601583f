// @vitest-environment happy-dom
// The test DOM is not a browser (its node iterator differs), so DOMPurify's exact output is
// not what WebKit gives; these cases hold what must be true in any DOM: nothing executable
// gets through, harmless text does.
import { describe, expect, it } from "vitest";
import { escapeHtml, looksActive, sanitizeHtml } from "../src/ui/sanitize";

const win = window as unknown as Window;

describe("outside HTML", () => {
  it.each([
    '<p>BTC <b>up</b></p><script>alert(1)</script>',
    '<img src="x" onerror="alert(1)">',
    '<a href="javascript:alert(1)">x</a>',
    '<iframe src="https://evil.example"></iframe><p>ok</p>',
    '<svg><script>alert(1)</script></svg>',
    '<form action="https://evil.example"><input name="p"></form>',
    '<a href="data:text/html,<script>alert(1)</script>">x</a>',
    '<div onclick="steal()">click</div>',
  ])("%s comes out inert", (input) => {
    const out = sanitizeHtml(input, win);
    expect(looksActive(out)).toBe(false);
    const probe = document.createElement("div");
    probe.innerHTML = out;
    expect(probe.querySelectorAll("script, iframe, form, svg, [onerror], [onclick]")).toHaveLength(0);
  });

  it("keeps harmless text", () => {
    expect(sanitizeHtml("Bitcoin rose 5% today", win)).toBe("Bitcoin rose 5% today");
  });

  it.each([
    ["<script>", true],
    ["< / SCRIPT >", true],
    ['<b onmouseover="x">', true],
    ["JavaScript:void(0)", true],
    ['<a href="https://x.example">', false],
    ["<p>ontology is fine</p>", false],
  ])("%s looks active: %s", (html, want) => {
    expect(looksActive(html)).toBe(want);
  });

  it("escapes everything where there is no DOM", () => {
    expect(sanitizeHtml("<b>x</b>", null)).toBe("&lt;b&gt;x&lt;/b&gt;");
    expect(escapeHtml(`"'&`)).toBe("&quot;&#39;&amp;");
  });
});
