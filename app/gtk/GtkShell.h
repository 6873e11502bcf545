#pragma once
// The optional desktop face of the shell: a GTK 3 status icon with the
// tray's popup menu (about, server status, the backup submenu, exit) and
// its dialogs, built only when GTK 3 is there. It runs in the tray process
// `orva-tray` (tools/tray.cpp), which the server starts when a display is
// set, never inside the server: GTK ends its process when the display is
// lost. Without it the control socket is the shell's only face.
//
// GTK runs on the process's main thread, in place of the main loop's own
// wait: it watches the main loop's wake and signal descriptors and runs the
// queued commands between its own events. The dialogs are modal; each exists
// once at a time, recorded in `displayDialog` (1 about, 2 status, 4 exit).
//
// The icon shows the state the receiver lines record through the server's
// container (2 activity, anything else idle); the tray asks for it a few
// times a second.
#include <gtk/gtk.h>

#include <string>

namespace orva {

class MainLoop;
class Shell;
struct ShellReply;

class GtkShell {
public:
    // Bits of displayDialog.
    static constexpr int kAbout = 1;
    static constexpr int kStatus = 2;
    static constexpr int kExit = 4;

    // Opens the display named by DISPLAY; false when none is set or GTK
    // cannot open it (the server then runs without the tray).
    static bool openDisplay(int* argc, char*** argv);

    GtkShell(MainLoop& loop, Shell& shell);
    ~GtkShell();
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs GTK until the main loop ends; the main loop's exit code.
    int run();

    // The menu's commands.
    void showAbout();
    void showStatus();
    void showExit();
    void writeBackup();
    void restoreBackup();

    // For tests: the popup menu, the open dialogs (null when closed), the
    // last refusal or error box, and the icon state shown.
    GtkWidget* menu() const { return menu_; }
    GtkWidget* aboutDialog() const { return about_; }
    GtkWidget* statusDialog() const { return status_; }
    GtkWidget* exitDialog() const { return exit_; }
    GtkWidget* messageBox() const { return message_; }
    GtkWidget* fileChooser() const { return files_; }
    int displayDialog() const { return displayDialog_; }
    int shownIconState() const { return shownIcon_; }
    // Reads the icon state now (the timer does it by itself).
    void refreshIcon();

    // The error box of a command that failed with an exception.
    void showError(const std::string& message);

    // The exit dialog's buttons.
    void exitOk();
    void exitCancel();

private:
    static gboolean onWake(gint fd, GIOCondition condition, gpointer self);
    static gboolean onIconTimer(gpointer self);
    static void onResponse(GtkDialog* dialog, gint response, gpointer self);
    static void onMessageResponse(GtkDialog* dialog, gint response, gpointer self);
    static void onPasswordChanged(GtkEditable* editable, gpointer self);
    static void onSaveResponse(GtkDialog* dialog, gint response, gpointer self);
    static void onOpenResponse(GtkDialog* dialog, gint response, gpointer self);

    void buildMenu();
    GtkWidget* newDialog(int titleText, int bit);
    void closeDialog(GtkWidget** dialog, int bit);
    void showMessage(GtkWidget* owner, const std::string& caption, const std::string& text);
    GtkWidget* fileDialog(bool save);
    // Runs a reply's last step (the stop or the restore) after the dialogs are gone.
    void finish(ShellReply& reply);

    MainLoop& loop_;
    Shell& shell_;
    GtkWidget* menu_ = nullptr;
    GtkWidget* about_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* exit_ = nullptr;
    GtkWidget* message_ = nullptr;
    GtkWidget* files_ = nullptr;
    GtkWidget* login_ = nullptr;
    GtkWidget* password_ = nullptr;
    GObject* icon_ = nullptr;  // GtkStatusIcon
    GdkPixbuf* idle_ = nullptr;
    GdkPixbuf* active_ = nullptr;
    int displayDialog_ = 0;
    int shownIcon_ = 1;
    guint wakeSource_ = 0;
    guint signalSource_ = 0;
    guint iconTimer_ = 0;
};

}  // namespace orva
