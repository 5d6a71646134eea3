/*
 * Turns the agent's answers into one line of text for the user. Control starts in line, which
 * first takes the text that summary draws from the status alone and returns it unchanged where
 * folder details must not override it. Otherwise line adds the folders' counts to the sums over
 * the spaces and works through its own rules. Both functions are ladders of early returns, so the
 * order of the checks is the precedence of the texts. No state is kept between calls.
 */
#include "desktop/app/agent/status.hpp"

#include "desktop/app/agent/read.hpp"

namespace noreth::app::agent {

using json = nlohmann::json;

namespace {

constexpr std::string_view kDot = " \u00b7 ";  // a middle dot between blanks

struct SpaceSums {
  std::uint64_t pending = 0, uploading = 0, errors = 0;
};

// An empty list leaves the sums at zero. A value that is no count, such as -1, 1.5 or "3", adds
// nothing.
SpaceSums sums(const json& spaces) {
  SpaceSums s;
  for (const json& space : spaces) {
    s.pending += count(space, "pending_ops");
    s.uploading += count(space, "uploading");
    s.errors += count(space, "errors");
  }
  return s;
}

std::string label(const json& item) {
  const std::string* text_label = text(item, "label");
  return text_label != nullptr ? *text_label : std::string("a folder");
}

}  // namespace

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 " + std::string(one);
  std::string digits = std::to_string(n);
  // Commas go in from the right, so the positions still to come stay valid: 1234567 has 7 digits,
  // gets a comma at 4, then at 1, and stops. With at >= 3 a number like 999 would get a leading
  // comma.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " " + std::string(many);
}

std::string summary(const Reply& status) {
  if (!status) {
    return std::string(status.error().code == kUnavailable ? kNotRunning : kUnreachable);
  }
  const json& s = *status;
  // A value that is not a boolean does not match here, so a malformed "signed_in" falls through to
  // the later rules.
  if (boolean_is(s, "signed_in", false)) return std::string(kNotSignedIn);
  if (boolean_is(s, "paused", true)) return std::string(kPaused);
  const json& spaces = list(&s, "spaces");
  // This has to precede the loop: all_paused starts true, so an empty list would otherwise read as
  // paused.
  if (spaces.empty()) return std::string(kWaiting);
  bool all_paused = true, offline = false;
  for (const json& space : spaces) {
    all_paused = all_paused && text_is(space, "state", "paused");
    offline = offline || text_is(space, "state", "offline");
  }
  if (all_paused) return std::string(kPaused);
  const SpaceSums sum = sums(spaces);
  // The pending sum covers all spaces, not just the offline ones: a paused space with 2 changes
  // beside an offline one with none gives "2 changes waiting".
  if (offline && sum.pending > 0) {
    return std::string(kNoConnection) + std::string(kDot) +
           count_text(sum.pending, "change", "changes") + " waiting";
  }
  if (offline) return std::string(kNoConnection);
  if (sum.errors > 0) return count_text(sum.errors, "item", "items") + " need attention";
  if (sum.uploading > 0) return "Uploading " + count_text(sum.uploading, "file", "files");
  if (sum.pending > 0) return "Syncing " + count_text(sum.pending, "change", "changes");
  return std::string(kUpToDate);
}

std::string line(const Reply& status, const json* folders) {
  const std::string s = summary(status);
  const json& items = list(folders, "items");
  // The failed status is tested here so that *status below has a value. The connection text is
  // matched by its start because a count of waiting changes may follow it.
  if (!status || items.empty() || s == kPaused || s == kNotSignedIn ||
      s.starts_with(kNoConnection)) {
    return s;
  }
  const SpaceSums space = sums(list(&*status, "spaces"));

  std::uint64_t problems = 0, uploading = 0, downloading = 0, pending = 0, paused = 0;
  std::size_t uploaders = 0, downloaders = 0;
  const json* uploader = nullptr;
  const json* downloader = nullptr;
  const json* scanning = nullptr;
  for (const json& item : items) {
    problems += list(&item, "problems").size();
    if (const std::uint64_t n = count(item, "uploading"); n > 0) {
      uploading += n;
      ++uploaders;
      // Holds the last uploading folder seen, which is the sole one when uploaders is 1. It points
      // into folders and is not kept after the call.
      uploader = &item;
    }
    if (const std::uint64_t n = count(item, "downloading"); n > 0) {
      downloading += n;
      ++downloaders;
      downloader = &item;
    }
    pending += count(item, "pending");
    if (scanning == nullptr && text_is(item, "state", "scanning")) scanning = &item;
    if (text_is(item, "state", "paused")) ++paused;
  }

  if (const std::uint64_t n = problems + space.errors; n > 0) {
    return count_text(n, "item", "items") + " need attention";
  }
  if (const std::uint64_t u = space.uploading + uploading; u > 0) {
    // The folder is named when all the files come from it. With 1 upload in a space and 1 in a
    // folder the text is just "Uploading 2 files".
    if (uploaders == 1 && space.uploading == 0) {
      return "Uploading " + count_text(u, "file", "files") + " from " + label(*uploader);
    }
    return "Uploading " + count_text(u, "file", "files");
  }
  if (downloading > 0) {
    if (downloaders == 1) {
      return "Downloading " + count_text(downloading, "file", "files") + " to " +
             label(*downloader);
    }
    return "Downloading " + count_text(downloading, "file", "files");
  }
  if (scanning != nullptr) return "Checking " + label(*scanning) + "\u2026";
  if (const std::uint64_t p = space.pending + pending; p > 0) {
    return "Syncing " + count_text(p, "change", "changes");
  }
  // Errors, uploads and pending changes of the spaces have returned above, so what remains here is
  // the text for an empty list of spaces.
  if (s != kUpToDate) return s;
  if (paused == 0) {
    return std::string(kUpToDate) + std::string(kDot) +
           count_text(items.size(), "folder", "folders");
  }
  return std::string(kUpToDate) + std::string(kDot) + count_text(paused, "folder", "folders") +
         " paused";
}

}  // namespace noreth::app::agent
