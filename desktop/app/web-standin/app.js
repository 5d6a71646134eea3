// Shows what the desktop shell told the page about itself, and the application's name and
// version as the page's desktop API answers them (see ../page-api.md).
"use strict";
document.addEventListener("DOMContentLoaded", () => {
  const info = window.__NORETH_DESKTOP__;
  document.getElementById("desktop").textContent =
    info ? JSON.stringify(info, null, 2) : "not running in the desktop application";
  const desktop = window.__TRELLIS__;
  if (!desktop) return;
  Promise.all([desktop.invoke("plugin:app|name"), desktop.invoke("plugin:app|version")])
    .then(([name, version]) => {
      document.getElementById("about").textContent = `${name} ${version}`;
    })
    .catch((error) => console.error(error));
});
