#pragma once
// The desktop application's context: its built-in configuration, web assets, icon, package info
// and command authority, built once per start on a thread of its own.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/context/identity.hpp"
#include "desktop/frame/context.hpp"

namespace noreth::app {

// One sentence on what the desktop application consists of.
extern const std::string_view kDescription;

// The two values of the context that are parsed while it is built. They are fixed; tests and the
// start-up probe put others in to see a failed build.
struct ContextInputs {
  std::string_view version_text = kVersion;
  std::vector<std::string_view> window_patterns = {kMainWindow, kMenubarWindow};
};

// Builds the context from constants and the embedded web assets (copied into the context's
// asset provider). The error is the text of the start-up's one diagnostic line.
std::expected<frame::Context, std::string> build_context(frame::EmbeddedAssets assets,
                                                         const ContextInputs& inputs = {});

// `build_context` on the context thread, whose stack is `stack_bytes`; the caller waits for it.
std::expected<frame::Context, std::string> make_context(frame::EmbeddedAssets assets,
                                                        const ContextInputs& inputs = {},
                                                        std::size_t stack_bytes = kContextStack);

// The start-up's step: the context, or one line on standard error ("Noreth Drive: " and the
// text) and the end of the process with status 101.
frame::Context context_or_exit(frame::EmbeddedAssets assets, const ContextInputs& inputs = {},
                               std::size_t stack_bytes = kContextStack);

}  // namespace noreth::app
