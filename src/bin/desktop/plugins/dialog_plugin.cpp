#include "bin/desktop/plugins/dialog_plugin.hpp"

#include <deque>
#include <filesystem>

#include <gtk/gtk.h>

namespace quorvel::desktop {
namespace {

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// --- GTK ---------------------------------------------------------------------------------

// The window the user is working in, so the dialog sits over it (and is modal to it); else
// the first visible one; none when no window is up.
GtkWindow* parent_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || GTK_IS_DIALOG(window)) continue;
    if (gtk_window_is_active(window)) {
      found = window;
      break;
    }
    if (!found) found = window;
  }
  g_list_free(windows);
  return found;
}

struct FileChooserRun {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogAnswer answer;
};

void on_file_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<FileChooserRun*>(data);
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      chosen.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  FileDialogAnswer answer = std::move(run->answer);
  g_object_unref(run->dialog);
  delete run;
  answer(std::move(chosen));
}

struct MessageRun {
  MessageDialogAnswer answer;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<MessageRun*>(data);
  MessageDialogAnswer answer = std::move(run->answer);
  delete run;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

class GtkDialogBackend final : public DialogBackend {
 public:
  void choose_files(FileDialogRequest request, FileDialogAnswer answer) override {
    const bool save = request.kind == FileDialogRequest::Kind::save;
    const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !request.title.empty() ? request.title : save ? "Save File" : "Open File";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent_window(), action, save ? "_Save" : "_Open", "_Cancel");
    if (!dialog) {
      answer(Error("the file dialog could not be created"));
      return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (!request.default_path.empty()) {
      namespace fs = std::filesystem;
      const fs::path p(request.default_path);
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (save && p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    }
    auto* run = new FileChooserRun{dialog, std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_chooser_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void show_message(MessageDialogRequest request, MessageDialogAnswer answer) override {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (request.kind == "warning") type = GTK_MESSAGE_WARNING;
    else if (request.kind == "error") type = GTK_MESSAGE_ERROR;
    else if (request.buttons != MessageDialogRequest::Buttons::ok) type = GTK_MESSAGE_QUESTION;
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    auto label = [](const std::string& given, const char* fallback) {
      return given.empty() ? std::string(fallback) : given;
    };
    switch (request.buttons) {
      case MessageDialogRequest::Buttons::ok:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
        break;
      case MessageDialogRequest::Buttons::ok_cancel:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.cancel_label, "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
        break;
      case MessageDialogRequest::Buttons::yes_no:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.cancel_label, "_No").c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_Yes").c_str(), GTK_RESPONSE_YES);
        break;
    }
    auto* run = new MessageRun{std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), run);
    gtk_widget_show(dialog);
  }
};

// --- scripted ----------------------------------------------------------------------------

class ScriptedDialogBackend final : public DialogBackend {
 public:
  explicit ScriptedDialogBackend(std::deque<nlohmann::json> answers) : answers_(std::move(answers)) {}

  void choose_files(FileDialogRequest, FileDialogAnswer answer) override {
    if (answers_.empty()) return answer(Error("no scripted dialog answer left"));
    nlohmann::json next = std::move(answers_.front());
    answers_.pop_front();
    std::vector<std::string> chosen;
    if (next.is_string()) chosen.push_back(next.get<std::string>());
    else if (next.is_array())
      for (const auto& p : next)
        if (p.is_string()) chosen.push_back(p.get<std::string>());
    answer(std::move(chosen));
  }

  void show_message(MessageDialogRequest, MessageDialogAnswer answer) override {
    if (answers_.empty()) return answer(Error("no scripted dialog answer left"));
    nlohmann::json next = std::move(answers_.front());
    answers_.pop_front();
    answer(next.is_boolean() && next.get<bool>());
  }

 private:
  std::deque<nlohmann::json> answers_;
};

}  // namespace

std::shared_ptr<DialogBackend> make_gtk_dialog_backend() { return std::make_shared<GtkDialogBackend>(); }

Result<std::shared_ptr<DialogBackend>> make_scripted_dialog_backend(std::string_view answers_json) {
  const nlohmann::json list = nlohmann::json::parse(answers_json, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return Error("scripted dialog answers: not a JSON list");
  std::shared_ptr<DialogBackend> backend =
      std::make_shared<ScriptedDialogBackend>(std::deque<nlohmann::json>(list.begin(), list.end()));
  return backend;
}

Result<FileDialogRequest> read_file_dialog_request(std::string_view command, const nlohmann::json& args) {
  FileDialogRequest request;
  request.kind = command == "save" ? FileDialogRequest::Kind::save : FileDialogRequest::Kind::open;
  auto it = args.find("options");
  const nlohmann::json options = it != args.end() && it->is_object() ? *it : nlohmann::json::object();
  if (it != args.end() && !it->is_null() && !it->is_object()) return Error("dialog options must be an object");
  request.title = text_or_empty(options, "title");
  request.default_path = text_or_empty(options, "defaultPath");
  request.multiple = flag(options, "multiple");
  request.directory = flag(options, "directory");
  if (auto filters = options.find("filters"); filters != options.end() && !filters->is_null()) {
    if (!filters->is_array()) return Error("dialog filters must be a list");
    for (const auto& f : *filters) {
      auto exts = f.is_object() ? f.find("extensions") : f.end();
      if (!f.is_object() || exts == f.end() || !exts->is_array()) return Error("dialog filter needs name and extensions");
      FileFilter filter;
      filter.name = text_or_empty(f, "name");
      for (const auto& e : *exts) {
        if (!e.is_string()) return Error("dialog filter extension is not text");
        filter.extensions.push_back(e.get<std::string>());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

Result<MessageDialogRequest> read_message_dialog_request(std::string_view command, const nlohmann::json& args) {
  MessageDialogRequest request;
  auto message = args.find("message");
  if (message == args.end() || !message->is_string()) return Error("missing text argument message");
  request.message = message->get<std::string>();
  request.title = text_or_empty(args, "title");
  request.kind = text_or_empty(args, "kind");
  request.ok_label = text_or_empty(args, "okLabel");
  request.cancel_label = text_or_empty(args, "cancelLabel");
  request.buttons = command == "ask"       ? MessageDialogRequest::Buttons::yes_no
                    : command == "confirm" ? MessageDialogRequest::Buttons::ok_cancel
                                           : MessageDialogRequest::Buttons::ok;
  return request;
}

void dialog_plugin_call(DialogBackend& backend, std::string_view command, const nlohmann::json& args,
                        std::function<void(Result<nlohmann::json>)> answer) {
  if (command == "open" || command == "save") {
    auto request = read_file_dialog_request(command, args);
    if (!request) return answer(request.take_error());
    const bool many = command == "open" && request->multiple;
    backend.choose_files(std::move(request).value(), [many, answer](Result<std::vector<std::string>> chosen) {
      if (!chosen) return answer(chosen.take_error());
      if (chosen->empty()) return answer(nlohmann::json(nullptr));
      if (many) return answer(nlohmann::json(*chosen));
      answer(nlohmann::json(chosen->front()));
    });
    return;
  }
  if (command == "message" || command == "ask" || command == "confirm") {
    auto request = read_message_dialog_request(command, args);
    if (!request) return answer(request.take_error());
    const bool boolean = command != "message";
    backend.show_message(std::move(request).value(), [boolean, answer](Result<bool> chosen) {
      if (!chosen) return answer(chosen.take_error());
      answer(boolean ? nlohmann::json(*chosen) : nlohmann::json(nullptr));
    });
    return;
  }
  answer(Error("Command plugin:dialog|" + std::string(command) + " is not supported by this program"));
}

}  // namespace quorvel::desktop
