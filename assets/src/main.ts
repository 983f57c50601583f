// The main interface's entry. The interface itself mounts into #root; until it exists the
// page shows who it is. The early heartbeat (early.ts) keeps running until the interface
// starts a heartbeat of its own and clears window.__quorvelEarlyHeartbeat.
import "./main.css";

const root = document.getElementById("root");
if (root && root.childElementCount === 0) {
  const heading = document.createElement("h1");
  heading.textContent = "QUORVEL";
  root.appendChild(heading);
}

import logoUrl from "./quorvel-logo.png";

if (root && root.querySelector("img") === null) {
  const logo = document.createElement("img");
  logo.src = logoUrl;
  logo.alt = "";
  logo.width = 64;
  root.prepend(logo);
}

// The order modules: each loads as a script of its own the first time the interface needs it.
import * as orderModules from "./rules/orders/load";

Object.defineProperty(window, "__quorvelOrderModules", { value: orderModules });
