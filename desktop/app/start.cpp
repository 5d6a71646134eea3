/*
 * Puts the application together in a fixed order: the descriptor, the context, the web bundles
 * taken from it, then a builder that receives the context and the hooks. The bundles are shared by
 * the builder and the setup hook, which starts the shell before the drive.
 */
#include "desktop/app/start.hpp"

#include <algorithm>

#include "desktop/app/context/context.hpp"
#include "desktop/app/context/web_assets.hpp"
#include "desktop/app/descriptor.hpp"
#include "desktop/app/drive.hpp"
#include "desktop/app/router.hpp"
#include "desktop/shell/bundles.hpp"
#include "desktop/shell/menu.hpp"
#include "desktop/shell/shell.hpp"

namespace noreth::app {

std::unique_ptr<frame::App> make_app(StartOptions options) {
  shell::config::set(SPEC);
  frame::Context context = context_or_exit(web_assets());
  // Has to happen while `context` is still ours: it is moved into the builder below.
  if (options.release_key) context.config.addons["updater"]["pubkey"] = *options.release_key;
  std::shared_ptr<shell::Bundles> bundles = shell::take_assets(
      context, options.bundle_key.value_or(std::string(shell::bundle::kSigningKey)));
  shell::Builder builder = shell::builder(std::move(context), bundles);
  builder.options.opener = std::move(options.opener);
  builder.options.notifier = std::move(options.notifier);
  builder.options.menu = [](frame::App& app) { return shell::menu::build(app); };
  builder.options.on_menu_event = [](frame::App& app, const std::string& id) {
    shell::menu::on_event(app, id);
  };
  builder.options.invoke_handler = router();
  // Timing and agents are captured by value because `options` ends with this function, while the
  // hook is stored in the builder.
  builder.options.setup = [bundles, timing = options.timing,
                           agents = options.agents](frame::App& app) {
    // A failed shell start is returned as it is, and the drive is then not started.
    if (auto shell_started = shell::setup(app, *bundles); !shell_started) return shell_started;
    return start_drive(app, timing, agents);
  };
  auto app = builder.build();
  if (options.update_seams)
    app->manage(std::make_shared<shell::app_update::Seams>(*options.update_seams));
  return app;
}

bool wants_uninstall(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), kUninstallSwitch) != argv.end();
}

}  // namespace noreth::app
