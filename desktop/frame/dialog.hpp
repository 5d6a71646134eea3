#pragma once
// The dialog add-on's folder picker: a folder chooser shown on the main thread, answered once.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace frame {

struct FolderPicker {
  std::string title;
  std::optional<std::filesystem::path> start;  // the folder it opens in
  GtkWidget* parent = nullptr;                 // a window it stays above, or none
};

// The picked folder, none when the user cancelled, or the error text when the pick is not a
// local folder.
using FolderPick = std::expected<std::optional<std::filesystem::path>, std::string>;

// Shows the picker (from any thread; it runs on the main thread). `done` runs once on the main
// thread with the answer, or with none when the dialog went away without one.
void pick_folder(FolderPicker picker, std::function<void(std::optional<FolderPick>)> done);

}  // namespace frame
