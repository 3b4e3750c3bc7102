// Native dialogs with GTK 3. They run on the command thread (the thread that first uses GTK
// owns it), so a dialog holds the commands while it is open, as any slow command does.
#include <gtk/gtk.h>

#include <cstdlib>

#include "app/errors.h"
#include "shell/plugins.h"

namespace lumafern::shell::dialogs {

namespace {

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

void ensure_gtk() {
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
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  flush_events();
}

bool confirm(const std::string& text, const std::string& title, Kind kind,
             const std::string& ok_label, const std::string& cancel_label) {
  ensure_gtk();
  GtkWidget* dialog = message_dialog(text, title, kind);
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  flush_events();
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
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
  std::vector<std::string> paths;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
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

}  // namespace lumafern::shell::dialogs
