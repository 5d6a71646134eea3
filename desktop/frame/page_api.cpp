/*
 * Holds the page's side of commands and events as script text. A command is posted as JSON and its
 * answer parsed; an event arrives as a window event whose detail is JSON text, and goes to the
 * handlers listed under its name.
 */
#include "desktop/frame/page_api.hpp"

namespace frame {

// A second run returns early, keeping existing listeners. Handlers are called from a copy of the
// set, so they may unlisten meanwhile, and one that throws does not stop the rest.
const std::string_view kPageApiScript = R"js((() => {
  "use strict";
  if (window.__TRELLIS__) return;
  const listeners = new Map();
  const invoke = async (command, args) => {
    const response = await fetch("trellis-cmd://localhost/" + encodeURIComponent(command), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args),
      cache: "no-store",
    });
    const text = await response.text();
    const value = text === "" ? null : JSON.parse(text);
    if (response.ok) return value;
    throw value;
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (message) => handler(message);
    listeners.get(event).add(entry);
    return () => { listeners.get(event)?.delete(entry); };
  };
  window.addEventListener("trellis:event", (e) => {
    if (typeof e.detail !== "string") return;
    let message;
    try { message = JSON.parse(e.detail); } catch { return; }
    const set = listeners.get(message.event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler({ event: message.event, payload: message.payload }); }
      catch (error) { console.error(error); }
    }
  });
  Object.defineProperty(window, "__TRELLIS__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();)js";

// A function body: it returns whether the message was dispatched.
const std::string_view kEventDeliveryScript = R"js(if (location.origin !== origin) return false;
window.dispatchEvent(new CustomEvent("trellis:event", { detail: message }));
return true;)js";

}  // namespace frame
