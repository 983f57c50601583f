import { describe, expect, it } from "vitest";
import qrcode from "qrcode-generator";
import { qrSvg } from "../src/qr/qr-svg";

function darkCells(svg: string): Set<string> {
  const cells = new Set<string>();
  for (const m of svg.matchAll(/<rect x="(\d+)" y="(\d+)" width="1"/g)) cells.add(`${m[1]},${m[2]}`);
  return cells;
}

describe("QR code SVG", () => {
  it("draws the three finder patterns inside the margin at the requested size and colours", () => {
    const svg = qrSvg("QRV-ABC123", { size: 180, dark: "#111111", light: "#fafafa", margin: 4, errorCorrection: "H" });
    expect(svg).toMatch(/^<svg [^>]*width="180" height="180"/);
    expect(svg).toContain('fill="#fafafa"');
    expect(svg).toContain('<g fill="#111111">');
    const span = Number(/viewBox="0 0 (\d+) /.exec(svg)![1]);
    const count = span - 8;
    const cells = darkCells(svg);
    // Each finder pattern's outer ring is dark, its inner ring light.
    for (const [ox, oy] of [[4, 4], [4 + count - 7, 4], [4, 4 + count - 7]]) {
      for (let i = 0; i < 7; i++) {
        expect(cells.has(`${ox + i},${oy}`)).toBe(true);
        expect(cells.has(`${ox},${oy + i}`)).toBe(true);
      }
      expect(cells.has(`${ox + 1},${oy + 1}`)).toBe(false);
      expect(cells.has(`${ox + 3},${oy + 3}`)).toBe(true);
    }
    for (const cell of cells) {
      const [x, y] = cell.split(",").map(Number);
      expect(x >= 4 && y >= 4 && x < 4 + count && y < 4 + count).toBe(true);
    }
  });

  it.each([
    ["L", "ascii text"], ["H", "ascii text"], ["M", "Türkçe ve 中文"],
  ])("matches the generator's modules for level %s and %s (text coded as UTF-8)", (level, text) => {
    const svg = qrSvg(text, { margin: 0, errorCorrection: level as "L" | "H" | "M" });
    const saved = qrcode.stringToBytes;
    qrcode.stringToBytes = (s: string) => Array.from(new TextEncoder().encode(s));
    const code = qrcode(0, level as "L");
    code.addData(text, "Byte");
    code.make();
    qrcode.stringToBytes = saved;
    const expected = new Set<string>();
    for (let r = 0; r < code.getModuleCount(); r++)
      for (let c = 0; c < code.getModuleCount(); c++) if (code.isDark(r, c)) expected.add(`${c},${r}`);
    expect(darkCells(svg)).toEqual(expected);
    // The generator's own byte coding is left as it was.
    expect(qrcode.stringToBytes).toBe(saved);
  });

  it("rounds the modules when asked and keeps colour texts from breaking out of their attribute", () => {
    const svg = qrSvg("x", { radius: 0.9, dark: '"/><script>' });
    expect(svg).toContain('rx="0.5" ry="0.5"');
    expect(svg).not.toContain("<script>");
  });
});
