// Shows what the desktop shell told the page about itself, the application's name and version
// as the page's desktop API answers them (see ../page-api.md), and signs in through the browser.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
  const info = window.__NORETH_DESKTOP__;
  document.getElementById("desktop").textContent =
    info ? JSON.stringify(info, null, 2) : "not running in the desktop application";

  const button = document.getElementById("sign-in");
  const status = document.getElementById("sign-in-status");
  const bridge = window.__TRELLIS__;
  if (!bridge) {
    button.hidden = true;
    return;
  }
  Promise.all([bridge.invoke("plugin:app|name"), bridge.invoke("plugin:app|version")])
    .then(([name, version]) => {
      document.getElementById("about").textContent = `${name} ${version}`;
    })
    .catch((error) => console.error(error));
  const show = (text) => { status.textContent = text; };
  bridge.invoke("auth_token").then((token) => show(token ? "Signed in." : "Signed out."));
  bridge.listen("noreth://signed-in", () => show("Signed in."));
  bridge.listen("noreth://sign-in-failed", (message) => show(message.payload.message));
  button.addEventListener("click", () => {
    show("Continue in your browser\u2026");
    bridge.invoke("auth_begin", { again: false }).catch((error) => show(String(error)));
  });
});
