#pragma once
// The framework's own name. Its version command is called after it ("trellis_version"), and
// the command that page script uses to fetch channel data carries it as its area.
#include <string_view>

namespace frame {

inline constexpr std::string_view kName = "trellis";
// The framework's own version, which `plugin:app|trellis_version` reports.
inline constexpr std::string_view kVersion = "1.0.0";

// Command keys of the framework's areas and add-ons begin with this.
inline constexpr std::string_view kPluginPrefix = "plugin:";

// Page script fetches data sent over a channel with this command; the command authority never
// refuses it.
inline constexpr std::string_view kChannelFetchCommand = "plugin:trellis|fetch_channel_data";

}  // namespace frame
