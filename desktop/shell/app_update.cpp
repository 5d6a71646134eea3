/*
 * Looks for a release that differs from the running program, installs it and remembers that it
 * did. check and start_checks both end in the check_once that takes the application; it gathers a
 * CheckSetup and calls the general check_once with an AppHost, which passes results to the
 * notifier, the menu and the page. These checks share the process-wide Installed slot: once it
 * holds a release, later checks stop there, and update_state reports it.
 */
#include "desktop/shell/app_update.hpp"

#include <cstdio>
#include <cstdlib>

#include "desktop/frame/app.hpp"
#include "desktop/frame/main_thread.hpp"
#include "desktop/frame/updater_settings.hpp"
#include "desktop/shell/address.hpp"
#include "desktop/shell/bundles.hpp"
#include "desktop/shell/config.hpp"
#include "desktop/shell/menu.hpp"
#include "desktop/shell/periodic.hpp"
#include "desktop/shell/updates.hpp"

namespace noreth::shell::app_update {

namespace {

constexpr std::chrono::seconds kRequestLimit{300};

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

class AppHost final : public CheckHost {
 public:
  explicit AppHost(frame::App& app) : app_(app) {}
  // Qualified, because inside the class the plain name say finds this member and not the free
  // function.
  void say(const std::string& text) override { app_update::say(app_, text); }
  void installed(const Ready& ready) override {
    menu::update_ready(app_);
    app_.emit(std::string(kReadyEvent), to_json(ready));
  }

 private:
  frame::App& app_;
};

}  // namespace

nlohmann::json to_json(const Ready& ready) {
  return {{"version", ready.version}, {"required", ready.required}};
}

Installed& installed() {
  // A function-local static: created on first use, exactly once even when threads race, and shared
  // by the checks and update_state.
  static Installed slot;
  return slot;
}

void check_once(CheckHost& host, Installed& slot, const CheckSetup& setup, bool loud,
                std::stop_token stop) {
  // Held through the whole check, download included; a second check waits here and then finds
  // slot.ready set if the first one installed something. slot.mutex is taken only for short
  // copies, so update_state does not wait for a download.
  std::lock_guard running(slot.running);
  const std::string title(config::spec().title);
  {
    std::optional<Ready> ready;
    {
      std::lock_guard lock(slot.mutex);
      ready = slot.ready;
    }
    if (ready) {
      if (loud) host.say(title + " " + ready->version + " is installed. Restart to use it.");
      return;
    }
  }
  AddressError address;
  if (!parse_address(setup.endpoint, &address)) {
    line(title + ": app update endpoint: " + address.message);
    return;
  }
  const auto configure = [&]() -> frame::Result<frame::updater::Updater> {
    auto settings = frame::read_updater_settings(setup.updater_settings);
    if (!settings) return std::unexpected(settings.error());
    frame::updater::Config config;
    config.endpoints = {setup.endpoint};
    config.headers = {
        {"User-Agent", std::string(config::spec().user_agent) + "/" + std::string(SHELL_VERSION)}};
    config.timeout = kRequestLimit;
    // Any difference counts, so a running 0.2.4 also takes an offered 0.1.0.
    config.is_update = [](const frame::SemVer& running, const frame::SemVer& release) {
      return !(running == release);
    };
    config.pubkey = settings->pubkey;
    config.running = setup.running;
    config.installation = setup.installation;
    config.insecure_transport = setup.insecure_transport;
    return frame::updater::Updater::build(std::move(config));
  };
  auto updater = configure();
  if (!updater) {
    if (loud) host.say("Couldn't check for updates (" + updater.error().message + ").");
    line(title + ": updater: " + updater.error().message);
    return;
  }
  auto release = updater->check(stop);
  if (!release) {
    line(title + ": update check: " + release.error().message);
    if (loud) host.say("Couldn't check for updates (" + release.error().message + ").");
    return;
  }
  if (!*release) {
    if (loud) host.say("You have the latest " + title + ".");
    return;
  }
  const frame::updater::Release& found = **release;
  const std::string version = found.version.text();
  // Only a JSON true makes the update required; the string "true" counts as false. The type is
  // tested first because get<bool> throws on any other type.
  const auto required_member = found.raw.find("required");
  const bool required = required_member != found.raw.end() && required_member->is_boolean() &&
                        required_member->get<bool>();
  if (loud) host.say("Downloading " + title + " " + version + "\u2026");
  if (auto done = updater->download_and_install(found, stop); !done) {
    line(title + ": update " + version + " didn't install: " + done.error().message);
    if (loud) host.say("The update didn't install (" + done.error().message + ").");
    return;
  }
  line(title + ": " + version + " installed; used from the next start");
  const Ready ready{version, required};
  {
    // Stored before the host hears of it, so a page that answers the event by asking for
    // update_state already finds the release. The lock is released before the host is called.
    std::lock_guard lock(slot.mutex);
    slot.ready = ready;
  }
  host.installed(ready);
  if (loud || required) {
    host.say(title + " " + version + " is ready. Choose Restart to Update in the " + title +
             " menu" + (required ? " soon: this update is required" : "") + ".");
  }
}

void check_once(frame::App& app, bool loud, std::stop_token stop) {
  CheckSetup setup;
  setup.endpoint = updates::app_endpoint();
  const auto& addons = app.context().config.addons;
  if (const auto entry = addons.find("updater"); entry != addons.end()) {
    setup.updater_settings = entry->second;
  }
  setup.running = app.context().package.version;
  if (auto seams = app.state<Seams>()) {
    setup.installation = seams->installation;
    setup.insecure_transport = seams->insecure_transport;
  } else {
    setup.installation = frame::updater::detect_running();
  }
  AppHost host(app);
  check_once(host, installed(), setup, loud, std::move(stop));
}

void check(frame::App& app, bool loud) {
  // The job keeps a bare pointer, so the application has to outlive it.
  frame::App* target = &app;
  app.workers().submit([target, loud](std::stop_token stop) { check_once(*target, loud, stop); });
}

void start_checks(frame::App& app, std::chrono::milliseconds first,
                  std::chrono::milliseconds interval) {
  // Being set is enough: an empty value or 0 stops the checks as well.
  if (std::getenv("NORETH_NO_APP_UPDATE") != nullptr) return;
  frame::App* target = &app;
  run_every(app, Every{first, interval},
            [target](std::stop_token stop) { check_once(*target, false, stop); });
}

void say(frame::App& app, const std::string& text) {
  // Checks call this from a worker, so the notifier is used through a closure posted to the main
  // thread; text is captured by value because the caller's string may be gone by then.
  frame::post_to_main([&app, text] {
    app.notifier().show(0, std::string(config::spec().title), text,
                        [](std::optional<std::string>) {});
  });
}

// The two locks are taken one after the other, never together, so the parts may come from slightly
// different moments.
nlohmann::json update_state(const Bundles& bundles) {
  nlohmann::json web = nullptr;
  {
    std::lock_guard lock(bundles.staged_mutex);
    if (bundles.staged) web = *bundles.staged;
  }
  nlohmann::json app = nullptr;
  {
    std::lock_guard lock(installed().mutex);
    if (installed().ready) app = to_json(*installed().ready);
  }
  return {{"web", web}, {"app", app}};
}

}  // namespace noreth::shell::app_update
