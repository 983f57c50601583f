// Text to QR-code SVG, for the launcher's pairing codes. The launcher loads the built file
// as a classic script and finds the function on window.QuorvelQR.

import qrcode from "qrcode-generator";

export type ErrorCorrection = "L" | "M" | "Q" | "H";

export interface QrSvgOptions {
  size?: number;            // width and height of the image in pixels
  dark?: string;            // module colour
  light?: string;           // background colour
  margin?: number;          // quiet zone, in modules
  errorCorrection?: ErrorCorrection;
  radius?: number;          // module corner radius as a share of a module, 0 to 0.5
}

function utf8Bytes(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

function escapeAttr(value: string): string {
  return value.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** The QR code of `text` as an SVG document text. */
export function qrSvg(text: string, options: QrSvgOptions = {}): string {
  const size = options.size ?? 200;
  const margin = Math.max(0, Math.floor(options.margin ?? 2));
  const radius = Math.min(0.5, Math.max(0, options.radius ?? 0));
  const dark = escapeAttr(options.dark ?? "#000000");
  const light = escapeAttr(options.light ?? "#ffffff");

  const previous = qrcode.stringToBytes;
  qrcode.stringToBytes = utf8Bytes;
  let code: ReturnType<typeof qrcode>;
  try {
    code = qrcode(0, options.errorCorrection ?? "M");
    code.addData(text, "Byte");
    code.make();
  } finally {
    qrcode.stringToBytes = previous;
  }

  const count = code.getModuleCount();
  const span = count + 2 * margin;
  const rx = radius > 0 ? ` rx="${radius}" ry="${radius}"` : "";
  const cells: string[] = [];
  for (let row = 0; row < count; row++) {
    for (let col = 0; col < count; col++) {
      if (code.isDark(row, col)) {
        cells.push(`<rect x="${col + margin}" y="${row + margin}" width="1" height="1"${rx}/>`);
      }
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" ` +
    `viewBox="0 0 ${span} ${span}" shape-rendering="${radius > 0 ? "auto" : "crispEdges"}">` +
    `<rect width="${span}" height="${span}" fill="${light}"/>` +
    `<g fill="${dark}">${cells.join("")}</g></svg>`;
}
