#pragma once
// How this device is known to the service.
#include <string>
#include <string_view>

#include "agent/core/records/replies.hpp"
#include "base/version.hpp"

namespace noreth::engine {

// A stable device UUID (version 5 layout) derived from the machine, the account and the space:
// the same three texts always give the same 36-character lowercase text.
std::string device_uuid(std::string_view machine_id, std::string_view account,
                        std::string_view space);

// Everything that describes the device to the service, joined by 0x1F: a registration is
// repeated whenever it changes.
std::string device_fingerprint(std::string_view device_name, const DeviceKind& kind);

}  // namespace noreth::engine
