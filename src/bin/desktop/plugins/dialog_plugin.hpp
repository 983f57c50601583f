#pragma once
// The dialog plug-in (`plugin:dialog|*`): the system's file choosers and message boxes. The
// dialogs sit behind DialogBackend so the shell's tests (and the test builds' end-to-end
// runs) can answer them; the program uses the GTK one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quorvel::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
  enum class Kind { open, save };
  Kind kind = Kind::save;
  std::string title;
  std::string default_path;  // a folder, or a file (its folder and name are proposed)
  std::vector<FileFilter> filters;
  bool multiple = false;   // open: several files
  bool directory = false;  // open: a folder
};

struct MessageDialogRequest {
  enum class Buttons { ok, ok_cancel, yes_no };
  Buttons buttons = Buttons::ok;
  std::string title;
  std::string message;
  std::string kind;  // "info", "warning", "error"
  std::string ok_label;
  std::string cancel_label;
};

// The chosen paths (empty when cancelled), or why no dialog could be shown.
using FileDialogAnswer = std::function<void(Result<std::vector<std::string>>)>;
// true for OK / Yes, false for Cancel / No / closed.
using MessageDialogAnswer = std::function<void(Result<bool>)>;

// Called on the shell's main thread; answers once, later, from the main thread.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual void choose_files(FileDialogRequest request, FileDialogAnswer answer) = 0;
  virtual void show_message(MessageDialogRequest request, MessageDialogAnswer answer) = 0;
};

// GtkFileChooserNative and GtkMessageDialog, modal over the window the user is working in.
std::shared_ptr<DialogBackend> make_gtk_dialog_backend();

// Answers the dialogs in turn from a JSON list: text or a list of texts picks files, null
// cancels, true/false answers a message box. For test builds only.
Result<std::shared_ptr<DialogBackend>> make_scripted_dialog_backend(std::string_view answers_json);

// Reads a call's arguments; `command` is the part after "plugin:dialog|".
Result<FileDialogRequest> read_file_dialog_request(std::string_view command, const nlohmann::json& args);
Result<MessageDialogRequest> read_message_dialog_request(std::string_view command, const nlohmann::json& args);

// Answers one call of the dialog plug-in through `backend`, on the main thread.
void dialog_plugin_call(DialogBackend& backend, std::string_view command, const nlohmann::json& args,
                        std::function<void(Result<nlohmann::json>)> answer);

}  // namespace quorvel::desktop
