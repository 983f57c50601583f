import { qrSvg } from "./qr-svg";

declare global {
  interface Window {
    QuorvelQR?: { toSvg: typeof qrSvg };
  }
}

window.QuorvelQR = { toSvg: qrSvg };
