/*
 * Builds the frame::Context the desktop program starts from, in three layers. build_context joins
 * the built-in configuration, assets, package info, permission catalogue and page allow list;
 * make_context runs it on a thread with a chosen stack size; context_or_exit turns a failure into
 * a line on stderr and ends the process. Failures travel up as finished text, so the outer layers
 * need not know which step failed.
 */
#include "desktop/app/context/context.hpp"

#include <cstdio>
#include <cstdlib>

#include "desktop/app/context/allow_list.hpp"
#include "desktop/app/context/catalogue.hpp"
#include "desktop/app/context/config.hpp"
#include "desktop/app/context/icon.hpp"
#include "desktop/frame/thread.hpp"

namespace noreth::app {

const std::string_view kDescription =
    "Noreth Drive: the drive web application inside the shared desktop shell, a menubar (tray) "
    "item, the sync agent started as a login item and, on macOS, Finder integration through a "
    "File Provider extension; design: see desktop/README.md";

namespace {

constexpr std::string_view kFailed = "the generated context failed while it was created: ";

}  // namespace

std::expected<frame::Context, std::string> build_context(frame::EmbeddedAssets assets,
                                                         const ContextInputs& inputs) {
  frame::Config config = builtin_config();
  // The assets are copied to the heap and held through the AssetProvider interface, which is what
  // the context takes.
  std::unique_ptr<frame::AssetProvider> provider = std::make_unique<frame::EmbeddedAssets>(assets);

  frame::PackageInfo package;
  package.name = std::string(kProductName);
  // The version is parsed before the window patterns are read, so when both are wrong the version
  // is the one reported.
  auto version = frame::SemVer::parse(inputs.version_text);
  if (!version) {
    return std::unexpected(std::string(kFailed) + "version text \"" +
                           std::string(inputs.version_text) + "\": " + version.error().message);
  }
  package.version = std::move(*version);
  package.authors = "";
  package.description = kDescription;
  package.source_package = kSourcePackage;

  frame::Catalogue catalogue = permission_catalogue();
  // The error names the offending pattern and the position in it, and both go into the message.
  auto allow_list = page_allow_list(inputs.window_patterns);
  if (!allow_list) {
    const auto& [pattern, e] = allow_list.error();
    return std::unexpected(std::string(kFailed) + "window pattern \"" + pattern +
                           "\": " + e.message + " at position " + std::to_string(e.position));
  }

  return frame::Context{
      .config = std::move(config),
      .assets = std::move(provider),
      .default_window_icon = frame::Image{.pixels = std::span<const std::uint8_t>(kWindowIcon),
                                          .width = kIconSize,
                                          .height = kIconSize},
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .package = std::move(package),
      .pattern = frame::ContentPattern::Plain,
      .authority = frame::CommandAuthority(std::move(catalogue), std::move(*allow_list)),
      .page_scripts = std::nullopt,
  };
}

std::expected<frame::Context, std::string> make_context(frame::EmbeddedAssets assets,
                                                        const ContextInputs& inputs,
                                                        std::size_t stack_bytes) {
  // The lambda refers to this function's parameters, which works because the call hands back the
  // finished result before they go out of scope.
  auto built = frame::run_on_thread("gen-context", stack_bytes,
                                    [&] { return build_context(assets, inputs); });
  // Two results are nested: the outer one fails when the thread cannot be created, the inner one
  // is build_context's own and is returned unchanged below.
  if (!built) {
    // Shifting by 20 turns bytes into whole MiB, rounded down: 8388608 gives 8, and less than 1
    // MiB shows as 0.
    return std::unexpected("unable to create thread with " + std::to_string(stack_bytes >> 20) +
                           "MiB stack: " + built.error().message);
  }
  return std::move(*built);
}

frame::Context context_or_exit(frame::EmbeddedAssets assets, const ContextInputs& inputs,
                               std::size_t stack_bytes) {
  auto context = make_context(assets, inputs, stack_bytes);
  if (!context) {
    const std::string line = std::string(kProductName) + ": " + context.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // std::exit does not return, so the dereference below is reached only with a value.
    std::exit(101);
  }
  return std::move(*context);
}

}  // namespace noreth::app
