// Native dialogs with GTK 3. They run on the command thread (the thread that first uses GTK
// owns it), so a dialog holds the commands while it is open, as any slow command does.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>

#include "app/errors.h"
#include "shell/plugins.h"

namespace lumafern::shell::dialogs {

namespace {

// The dialog on screen (command thread only) and whether the application is closing.
GtkWidget* g_open_dialog = nullptr;
GtkNativeDialog* g_open_chooser = nullptr;
// Atomic because dismiss() may set it from another thread than the one showing dialogs. Nothing
// here sets it back, so once it is true no further dialog is shown.
std::atomic<bool> g_dismissed{false};

// Idle callback queued by dismiss(). A dialog that is waiting in its own loop gets its run ended,
// which lets the blocked command go on; if the dialog closed first, both pointers are null and
// nothing happens.
gboolean close_open_dialog(gpointer) {
  if (g_open_dialog) gtk_dialog_response(GTK_DIALOG(g_open_dialog), GTK_RESPONSE_CANCEL);
  if (g_open_chooser) gtk_native_dialog_hide(g_open_chooser);
  return G_SOURCE_REMOVE;
}

void fail_if_closing() {
  if (g_dismissed) fail("the application is closing");
}

// Runs a message dialog, answering "cancel" if the application closes meanwhile.
gint run_dialog(GtkWidget* dialog) {
  g_open_dialog = dialog;
  // A dismissal before this test skips the dialog; one after it has its callback run by the loop
  // inside gtk_dialog_run, where g_open_dialog is already set.
  gint response = g_dismissed ? GTK_RESPONSE_CANCEL : gtk_dialog_run(GTK_DIALOG(dialog));
  g_open_dialog = nullptr;
  return response;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Called first by each dialog function. The flag is set only after a successful start, so a failed
// one is tried again at the next dialog. It has no lock and relies on dialogs staying on one
// thread.
void ensure_gtk() {
  fail_if_closing();
  static bool initialised = false;
  if (initialised) return;
  if (!has_display()) {
    fail("dialogs need a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  if (!gtk_init_check(nullptr, nullptr)) fail("dialogs could not open the display");
  initialised = true;
}

// Lets GTK finish drawing and removing a closed dialog.
void flush_events() {
  while (gtk_events_pending()) gtk_main_iteration();
}

GtkMessageType message_type(Kind kind) {
  switch (kind) {
    case Kind::warning:
      return GTK_MESSAGE_WARNING;
    case Kind::error:
      return GTK_MESSAGE_ERROR;
    default:
      return GTK_MESSAGE_INFO;
  }
}

// The text goes in through a "%s" format, so a percent sign in it is shown as it is. The dialog
// starts without buttons; the caller adds its own and must destroy the widget.
GtkWidget* message_dialog(const std::string& text, const std::string& title, Kind kind) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind),
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "lumafern" : title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

void message(const std::string& text, const std::string& title, Kind kind,
             const std::string& ok_label) {
  ensure_gtk();
  GtkWidget* dialog = message_dialog(text, title, kind);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  run_dialog(dialog);
  // Destroying only queues the removal of the window. No GTK loop runs here between dialogs, so
  // without flush_events() the closed window could stay on screen.
  gtk_widget_destroy(dialog);
  flush_events();
}

bool confirm(const std::string& text, const std::string& title, Kind kind,
             const std::string& ok_label, const std::string& cancel_label) {
  ensure_gtk();
  GtkWidget* dialog = message_dialog(text, title, kind);
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  gint response = run_dialog(dialog);
  gtk_widget_destroy(dialog);
  flush_events();
  // Closing the window, pressing Escape and dismiss() all count as a refusal.
  return response == GTK_RESPONSE_OK;
}

std::vector<std::string> open(const OpenOptions& options) {
  ensure_gtk();
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title.empty() ? (options.directory ? "Open Folder" : "Open File")
                                            : options.title.c_str();
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, options.multiple);
  if (!options.default_path.empty()) {
    // An existing folder is opened as the starting place; for any other path the chooser goes to
    // its parent folder and tries to select the file.
    if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, options.default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(fc, options.default_path.c_str());
    }
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Extensions come without a dot: png becomes *.png, while * alone matches every file.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
  std::vector<std::string> paths;
  g_open_chooser = GTK_NATIVE_DIALOG(chooser);
  gint response = g_dismissed ? GTK_RESPONSE_CANCEL : gtk_native_dialog_run(g_open_chooser);
  g_open_chooser = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each string in it belong to the caller, hence the two kinds of free.
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  g_object_unref(chooser);
  flush_events();
  return paths;
}

void dismiss() {
  // Set before the callback is queued: a dialog that still read false is then closed by the
  // callback, and a later one sees true.
  g_dismissed = true;
  // Runs on the thread that shows the dialog, inside its event loop.
  g_idle_add(close_open_dialog, nullptr);
}

}  // namespace lumafern::shell::dialogs
