#include "agent/core/folders/changes.hpp"

#include <sys/stat.h>

#include "agent/core/folders/helpers.hpp"

namespace noreth::folders {

std::optional<std::string> sent_name(const FolderRecord& record, const LocalEntry& entry,
                                     const std::string& parent, const Node& node, bool content) {
  std::string name = mirrored::base_name(entry.path);
  if (!content || entry.kind != "file") return name;
  // A difference between the local and the remote name that the baseline already held is not
  // the user's rename: the remote name agreed stands (the service's name of a conflict copy that
  // a backup folder keeps under the local name). It stands where the node goes back into the
  // local file's folder too: the drive's user may have named it otherwise elsewhere.
  if (const std::optional<Agreed> agreed = record.baseline.find(node.id);
      agreed && mirrored::base_name(agreed->local.path) == name && agreed->node.name != name) {
    if (node.parent_id != parent && node.name != agreed->node.name) return agreed->node.name;
    return std::nullopt;
  }
  if (name != node.name) return name;
  return std::nullopt;
}

Intent local_change(const FolderRecord& record, const LocalEntry& entry, std::string parent,
                    const Node& node, bool content) {
  const std::optional<Agreed> agreed = record.baseline.find(node.id);
  Intent::Modify change;
  change.entry = entry;
  change.op_id = mirrored::new_op();
  change.node = node;
  change.name = sent_name(record, entry, parent, node, content);
  if (agreed) {
    change.hash = agreed->hash;
    change.base = agreed->node;
  }
  if (content && entry.kind == "file") {
    if (node.parent_id != parent) change.parent = std::move(parent);
    change.content = true;
  } else {
    change.parent = std::move(parent);
  }
  return Intent{std::move(change)};
}

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The name with control characters (C0, DEL, C1) and the characters no file name on some
// system may hold replaced by "_"; every other character stays.
std::string clean_device(std::string_view device) {
  std::string out;
  for (std::size_t i = 0; i < device.size(); ++i) {
    const auto c = static_cast<unsigned char>(device[i]);
    if (c < 0x20 || c == 0x7F ||
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < device.size() &&
               static_cast<unsigned char>(device[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(device[i + 1]) <= 0x9F) {
      out += '_';  // U+0080 to U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string conflict_label(std::string_view device, std::chrono::system_clock::time_point now) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  return "conflict, " + clean_device(device) + ", " +
         std::to_string(static_cast<unsigned>(day.day())) + " " +
         kMonths[static_cast<unsigned>(day.month()) - 1];
}

Result<std::string> conflict_path(const LocalTree& tree, std::string_view path,
                                  std::string_view device,
                                  std::chrono::system_clock::time_point now) {
  const std::string label = conflict_label(device, now);
  std::string candidate = mirrored::named_copy(path, label);
  for (std::uint64_t n = 1;; ++n) {
    const std::filesystem::path abs = NORETH_TRY(tree.path(candidate));
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return candidate;
    candidate = mirrored::named_copy(path, label + ", " + std::to_string(n));
  }
}

}  // namespace noreth::folders
