#pragma once
// The shell's actions, free of any toolkit: what the tray menu's commands
// and dialogs do, as plain calls that return the texts to show and whether
// the action was done. The control socket and the GTK tray are two faces of
// the same calls.
//
// Every call runs on the main thread. An action that ends the process (the
// orderly stop after a passed exit check, the end after a restore) does not
// end it inside the call: its reply carries the last step, which the
// front-end runs once its own answer is out.
//
// Texts come from the language file in UTF-8.
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/ShellBackend.h"

namespace orva {

struct ShellReply {
    bool ok = false;
    // Done: the text lines to show. Refused or failed: one line, the reason.
    std::vector<std::string> lines;
    // A refusal's box caption (language text), empty when there is none.
    std::string caption;
    // A request that ends the process has one commit point. Before it, a
    // request whose asker has gone is abandoned (`abandoned` set, nothing
    // done, the server serves on); once it is passed (`committed` set), the
    // request is carried out whole, whatever its asker does meanwhile.
    bool committed = false;
    bool abandoned = false;
    // Set when the action ends the process: run it after the reply went out
    // (also when the reply could not go out).
    std::function<void()> finish;
};

class Shell {
public:
    // The program's own version, shown by the about dialog.
    static constexpr const char* kVersion = "1.1.2.1";
    // The caption of a failure box that shows an exception's or a backup's message.
    static constexpr const char* kErrorCaption = "Error Message";
    // Why a request that ends the process was not carried out.
    static constexpr const char* kAskerGone = "abandoned: its asker has gone before the commit; the server serves on";
    // Why a request that would change files or the database (an exit, a
    // backup, a restore) is refused once an exit or a restore has passed its
    // commit point.
    static constexpr const char* kEnding = "the server is ending; nothing done";
    // The most characters an exit password may have.
    static constexpr int kMaxPasswordChars = 15;

    explicit Shell(ShellBackend& backend) : backend_(backend) {}

    // The six status rows: label (texts 607 to 612) and value.
    std::vector<std::pair<std::string, std::string>> statusRows();
    // Title 601, then one line per row: "<label> <value>". Once ending(),
    // refused (kEnding): the database may be closed already.
    ShellReply status();
    // "v.1.1.2.1  dbv.<schema version>".
    std::string versionLine();
    // Title 600 and the version line; refused (kEnding) once ending().
    ShellReply about();
    // The exit dialog's check of a login and password in UTF-8, in order:
    // password over 15 characters (619), empty password (620), empty login
    // (621), each captioned 618; a character the installation's code page
    // lacks (a refusal naming the code page); no operator with that login
    // and password (622, caption 617); otherwise
    // the commit point (see commit), and the reply's last step is the
    // orderly stop naming the login. Once ending(), refused (kEnding)
    // before any check, as are a backup and a restore.
    ShellReply exitCheck(const std::string& login, const std::string& password,
                         const std::function<bool()>& askerGone = {});
    // Writes a backup archive to the file; the server runs on.
    ShellReply backup(const std::string& path);
    // Checks the archive and, when it passes, restores it: the reply says
    // whether the archive's database is in place and what was kept. After a
    // check that passed comes the commit point (see commit): abandoned, the
    // checked archive is put away and the server serves on; passed, the
    // commit begins the stop and the reply's last step ends the process,
    // whether or not the files could be replaced.
    ShellReply restore(const std::string& path, const std::function<bool()>& askerGone = {});
    // The tray icon's state as one line: "2" activity, "1" idle.
    ShellReply iconState();

    // A failed action's reply: the reason under the error caption.
    static ShellReply failure(const std::string& reason);
    // The commit point of a request that ends the process, the one place
    // where an asker that has gone counts: when `askerGone` says so, false,
    // with *reply the abandoned failure; otherwise true, with *reply marked
    // committed, and the shell ending() from then on.
    bool commit(ShellReply* reply, const std::function<bool()>& askerGone);
    // Whether an exit or a restore has passed its commit point, or the end
    // of the process has begun otherwise (ShellBackend::ending): the process
    // ends, so one restore at most is committed in a run, and no later
    // request may change files the end still uses. Read by any thread.
    bool ending() const { return ending_.load() || backend_.ending(); }

    // A file name without an extension gets ".bak" (the file dialogs'
    // default extension); one with an extension, or a folder's ("DIR/"), is
    // kept.
    static std::string withBackupExtension(const std::string& path);
    // Characters of a UTF-8 text (bytes that do not continue a character).
    static int characterCount(const std::string& text);

    ShellBackend& backend() { return backend_; }

private:
    ShellBackend& backend_;
    std::atomic<bool> ending_{false};
};

}  // namespace orva
