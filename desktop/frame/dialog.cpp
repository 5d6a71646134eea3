/*
 * Shows a folder chooser and reports its outcome through a callback. The work is posted to the
 * main thread, where two signal handlers share one heap-allocated record: the response handler
 * answers and destroys the dialog, and the destroy handler answers with none if nothing came
 * before.
 */
#include "desktop/frame/dialog.hpp"

#include <gtk/gtk.h>

#include "desktop/frame/main_thread.hpp"

namespace frame {

namespace {

// Shared by both handlers. The first answer wins and later ones are dropped, so the callback runs
// once.
struct Pending {
  std::function<void(std::optional<FolderPick>)> done;
  bool answered = false;
  void answer(std::optional<FolderPick> pick) {
    if (answered) return;
    answered = true;
    done(std::move(pick));
  }
};

}  // namespace

void pick_folder(FolderPicker picker, std::function<void(std::optional<FolderPick>)> done) {
  post_to_main([picker = std::move(picker), done = std::move(done)]() mutable {
    GtkWindow* parent = picker.parent != nullptr ? GTK_WINDOW(picker.parent) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        picker.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (picker.start) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), picker.start->c_str());
    }
    auto* pending = new Pending{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       auto* state = static_cast<Pending*>(p);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         // A pick without a local path has no filename, which is reported as an
                         // error, not as a cancel.
                         if (file == nullptr) {
                           state->answer(FolderPick(
                               std::unexpected("The picked folder is not on this computer.")));
                         } else {
                           state->answer(FolderPick(std::filesystem::path(file)));
                           g_free(file);
                         }
                       } else {
                         state->answer(FolderPick(std::nullopt));
                       }
                       // Destroying emits the signal handled below, whose answer is then ignored.
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    // This connection owns the record: its closure notifier deletes it when the handler is
    // released, so nothing else may free it.
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<Pending*>(p)->answer(std::nullopt); }),
        pending, +[](gpointer p, GClosure*) { delete static_cast<Pending*>(p); },
        static_cast<GConnectFlags>(0));
    gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
    gtk_widget_show(dialog);
  });
}

}  // namespace frame
