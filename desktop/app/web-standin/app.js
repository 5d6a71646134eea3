// Shows what the desktop shell told the page about itself.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
  const info = window.__NORETH_DESKTOP__;
  document.getElementById("desktop").textContent =
    info ? JSON.stringify(info, null, 2) : "not running in the desktop application";
});
