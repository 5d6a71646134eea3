#pragma once
// The updater add-on's entry of the add-on settings: {"endpoints": [URL...], "pubkey": text},
// the key text being the base64 of a minisign public-key file.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/frame/error.hpp"
#include "desktop/frame/minisign.hpp"

namespace frame {

struct UpdaterSettings {
  // Release-check addresses; "{{target}}", "{{arch}}" and "{{current_version}}" stand in them
  // unreplaced.
  std::vector<std::string> endpoints;
  MinisignPublicKey pubkey;
};

// Refuses the entry when it is not an object with these two members, when an endpoint is not an
// https address with a host, or when the key text is not a public key.
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& entry);

}  // namespace frame
