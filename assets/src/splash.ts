import "./splash.css";
import { startSplash } from "./splash-run";

const bar = document.getElementById("splash-bar");
const status = document.getElementById("splash-status");

startSplash(
  {
    setProgress: (percent) => { if (bar) bar.style.width = `${percent}%`; },
    setStatus: (text) => { if (status) status.textContent = text; },
  },
  {
    random: Math.random,
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    navigate: (url) => window.location.assign(url),
    log: (text) => console.log(text),
  },
);
