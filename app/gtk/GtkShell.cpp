/*
 * Builds and runs the tray's GTK face: a status icon whose popup menu calls members through a
 * table of entries, and modal dialogs for about, status, exit and backup files. The constructor
 * draws the two lamp pictures, builds the menu and registers GLib sources on the main loop's wake
 * and signal descriptors, plus a 100 ms icon timer. The destructor removes those sources before
 * destroying widgets. A dialog's pointer and displayDialog_ bit are set in newDialog() and cleared
 * in closeDialog(); a destroy handler nulls the message box and file chooser. Shell calls run
 * inside guarded(), and a reply's finish step runs only after pending events are drained.
 */
#include "app/gtk/GtkShell.h"

#include <glib-unix.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "IO/CFile.h"
#include "IO/ZTPrintStream.h"
#include "Util/CException.h"
#include "app/MainLoop.h"
#include "app/Shell.h"

namespace orva {

namespace {

// The program's text with this number, copied into a std::string.
std::string text(int number) { return CFile::getText(number).str(); }

// The program's own pictures, drawn rather than shipped: a round lamp for
// the two icon states and a banner for the about dialog.
GdkPixbuf* lamp(double r, double g, double b) {
    // ARGB32 leaves the corners outside the disc transparent. The disc has radius 13 around
    // (16,16) and a 3-pixel ring, so it reaches 16+13+1.5 = 30.5 and fits in 32 pixels.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    cairo_arc(cr, 16, 16, 13, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 3);
    cairo_set_source_rgb(cr, 0.15, 0.15, 0.2);
    cairo_stroke(cr);
    cairo_destroy(cr);
    // The pixbuf takes its own copy of the pixels, so the surface can be destroyed right away.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
    cairo_surface_destroy(surface);
    return pixbuf;
}

GdkPixbuf* banner() {
    const int w = 360, h = 100;
    // RGB24 has no alpha: the gradient covers the whole banner.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    // The gradient runs diagonally, from dark at the top left to light at the bottom right.
    cairo_pattern_t* fade = cairo_pattern_create_linear(0, 0, w, h);
    cairo_pattern_add_color_stop_rgb(fade, 0, 0.10, 0.16, 0.30);
    cairo_pattern_add_color_stop_rgb(fade, 1, 0.30, 0.45, 0.70);
    cairo_set_source(cr, fade);
    cairo_paint(cr);
    cairo_pattern_destroy(fade);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 48);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 24, 68);
    cairo_show_text(cr, "ORVA-2");
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, w, h);
    cairo_surface_destroy(surface);
    return pixbuf;
}

// The widget name identifies the label; an xalign of 0 puts the text on the left, 1 on the right.
GtkWidget* namedLabel(const char* name, const std::string& value, float xalign) {
    GtkWidget* label = gtk_label_new(value.c_str());
    gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    return label;
}

GtkWidget* newGrid(int columnSpacing) {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), columnSpacing);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    return grid;
}

// The .bak filter is preselected; the "*" pattern also matches names with no dot.
void addFilters(GtkFileChooser* chooser) {
    GtkFileFilter* bak = gtk_file_filter_new();
    gtk_file_filter_set_name(bak, "ORVA-2 (*.bak)");
    gtk_file_filter_add_pattern(bak, "*.bak");
    gtk_file_chooser_add_filter(chooser, bak);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    gtk_file_chooser_set_filter(chooser, bak);
}

// Runs a command of the menu or a dialog. An exception must not unwind
// through the toolkit's C frames: it is shown as the error box, and the
// server runs on, as the control socket answers it with a refusal.
template <typename F>
void guarded(GtkShell* shell, F&& command) {
    // Only CException and std::exception are caught; any other type still propagates.
    try {
        command();
    } catch (const CException& e) {
        shell->showError(e.getMessage().str());
    } catch (const std::exception& e) {
        shell->showError(e.what());
    }
}

// One menu command: the text number of its label and the GtkShell member it calls.
struct MenuEntry {
    int textNumber;
    void (GtkShell::*command)();
};

void onMenuItem(GtkMenuItem* item, gpointer self) {
    // The entry is read back from the pointer that menuItem() stored on the item.
    auto* entry = static_cast<const MenuEntry*>(g_object_get_data(G_OBJECT(item), "orva-entry"));
    auto* shell = static_cast<GtkShell*>(self);
    guarded(shell, [&] { (shell->*(entry->command))(); });
}

// These entries live for the whole program, so the pointers stored on the menu items stay valid.
const MenuEntry kAboutItem{600, &GtkShell::showAbout};
const MenuEntry kStatusItem{601, &GtkShell::showStatus};
const MenuEntry kWriteItem{624, &GtkShell::writeBackup};
const MenuEntry kRestoreItem{625, &GtkShell::restoreBackup};
const MenuEntry kExitItem{602, &GtkShell::showExit};

GtkWidget* menuItem(GtkShell* shell, const MenuEntry& entry) {
    GtkWidget* item = gtk_menu_item_new_with_label(text(entry.textNumber).c_str());
    // const_cast only because the GObject data slot takes a non-const pointer; the entry is only
    // read back.
    g_object_set_data(G_OBJECT(item), "orva-entry", const_cast<MenuEntry*>(&entry));
    g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), shell);
    return item;
}

void onPopup(GtkStatusIcon*, guint, guint, gpointer menu) {
    // The menu pops up where the pointer is.
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

}  // namespace

bool GtkShell::openDisplay(int* argc, char*** argv) {
    const char* display = std::getenv("DISPLAY");
    // An unset or empty DISPLAY returns false before GTK is touched. gtk_init_check returns false
    // instead of ending the process when the display cannot be opened.
    if (!display || !*display) return false;
    return gtk_init_check(argc, argv);
}

GtkShell::GtkShell(MainLoop& loop, Shell& shell) : loop_(loop), shell_(shell) {
    // Blue-grey for idle, red for activity; both are drawn once and kept until the destructor.
    idle_ = lamp(0.55, 0.65, 0.75);
    active_ = lamp(0.95, 0.25, 0.20);
    buildMenu();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(idle_);
    gtk_status_icon_set_title(icon, "ORVA-2");
    G_GNUC_END_IGNORE_DEPRECATIONS
    icon_ = G_OBJECT(icon);
    // The menu is the handler's data, so the popup needs no GtkShell.
    g_signal_connect(icon, "popup-menu", G_CALLBACK(onPopup), menu_);
    // Both descriptors lead to onWake, so a wake-up or a stop signal makes GTK check whether the
    // loop has ended.
    wakeSource_ = g_unix_fd_add(loop_.wakeFd(), G_IO_IN, &GtkShell::onWake, this);
    signalSource_ = g_unix_fd_add(loop_.signalFd(), G_IO_IN, &GtkShell::onWake, this);
    // Every 100 ms, about ten reads a second; refreshIcon changes the picture only when the state
    // differs.
    iconTimer_ = g_timeout_add(100, &GtkShell::onIconTimer, this);
}

GtkShell::~GtkShell() {
    // The sources go first, so no callback reaches this object while it is being torn down.
    g_source_remove(wakeSource_);
    g_source_remove(signalSource_);
    g_source_remove(iconTimer_);
    // Each open dialog is destroyed and its pointer cleared.
    for (GtkWidget** w : {&about_, &status_, &exit_, &message_, &files_}) {
        if (*w) gtk_widget_destroy(*w);
        *w = nullptr;
    }
    gtk_widget_destroy(menu_);
    g_object_unref(icon_);
    g_object_unref(idle_);
    g_object_unref(active_);
}

void GtkShell::buildMenu() {
    menu_ = gtk_menu_new();
    // ref_sink takes ownership of the floating menu, which has no parent widget to hold it.
    g_object_ref_sink(menu_);
    GtkMenuShell* shell = GTK_MENU_SHELL(menu_);
    gtk_menu_shell_append(shell, menuItem(this, kAboutItem));
    gtk_menu_shell_append(shell, menuItem(this, kStatusItem));
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    // The backup entry (text 623) opens a submenu with write and restore.
    GtkWidget* backup = gtk_menu_item_new_with_label(text(623).c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), menuItem(this, kWriteItem));
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), menuItem(this, kRestoreItem));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(backup), sub);
    gtk_menu_shell_append(shell, backup);
    gtk_menu_shell_append(shell, menuItem(this, kExitItem));
    gtk_widget_show_all(menu_);
}

int GtkShell::run() {
    // gtk_main is skipped when runPending() already reports the loop as ended, and run() goes
    // straight to the exit code.
    if (loop_.runPending()) gtk_main();
    int code = 0;
    loop_.ended(&code);
    return code;
}

gboolean GtkShell::onWake(gint, GIOCondition, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // runPending() runs the queued commands; false means the loop has ended. gtk_main_quit is
    // asked only while gtk_main is running.
    if (!shell->loop_.runPending() && gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

gboolean GtkShell::onIconTimer(gpointer self) {
    static_cast<GtkShell*>(self)->refreshIcon();
    return G_SOURCE_CONTINUE;
}

void GtkShell::refreshIcon() {
    // Any state other than 2 shows the idle lamp: 0 and 1 both become 1.
    const int state = shell_.backend().taskIconState() == 2 ? 2 : 1;
    // shownIcon_ starts at 1, matching the idle picture set in the constructor, so a first tick
    // with state 1 changes nothing.
    if (state == shownIcon_) return;
    shownIcon_ = state;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(GTK_STATUS_ICON(icon_), state == 2 ? active_ : idle_);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkWidget* GtkShell::newDialog(int titleText, int bit) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), text(titleText).c_str());
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 8);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Every dialog made here shares onResponse, which tells them apart by pointer.
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkShell::onResponse), this);
    // The show functions return early while this bit is set, so each dialog exists at most once.
    displayDialog_ |= bit;
    return dialog;
}

void GtkShell::closeDialog(GtkWidget** dialog, int bit) {
    // The null check lets a dialog be closed twice without harm.
    if (*dialog) gtk_widget_destroy(*dialog);
    *dialog = nullptr;
    displayDialog_ &= ~bit;
}

void GtkShell::showStatus() {
    if (displayDialog_ & kStatus) return;
    // The values are taken once, when the dialog opens (before it exists,
    // so a failure leaves no half-made dialog behind).
    const auto rows = shell_.statusRows();
    status_ = newDialog(601, kStatus);
    GtkWidget* grid = newGrid(12);
    // Row n takes the nth name from each table: the first row's label is "1019" and its value
    // "1011".
    static const char* const labelNames[] = {"1019", "1020", "1021", "1022", "1023", "1024"};
    static const char* const valueNames[] = {"1011", "1012", "1013", "1014", "1015", "1016"};
    int row = 0;
    for (const auto& [label, value] : rows) {
        gtk_grid_attach(GTK_GRID(grid), namedLabel(labelNames[row], label, 0), 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), namedLabel(valueNames[row], value, 0), 1, row, 1, 1);
        ++row;
    }
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(status_))), grid);
    // The close button's response reaches onResponse, which closes the dialog.
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(status_), text(613).c_str(), GTK_RESPONSE_CLOSE), "1");
    gtk_widget_show_all(status_);
}

void GtkShell::showAbout() {
    if (displayDialog_ & kAbout) return;
    const std::string version = shell_.versionLine();
    about_ = newDialog(600, kAbout);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(about_));
    GdkPixbuf* picture = banner();
    GtkWidget* image = gtk_image_new_from_pixbuf(picture);
    // The image holds its own reference to the pixbuf, so this one is dropped.
    g_object_unref(picture);
    gtk_widget_set_name(image, "1049");
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), namedLabel("1056", version, 0), FALSE, FALSE, 6);
    GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(about_), text(613).c_str(), GTK_RESPONSE_CLOSE);
    gtk_widget_set_name(close, "1");
    // Enter closes the dialog.
    gtk_dialog_set_default_response(GTK_DIALOG(about_), GTK_RESPONSE_CLOSE);
    gtk_widget_show_all(about_);
}

void GtkShell::showExit() {
    if (displayDialog_ & kExit) return;
    exit_ = newDialog(602, kExit);
    GtkWidget* grid = newGrid(8);
    gtk_grid_attach(GTK_GRID(grid), namedLabel("1017", text(603), 1), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), namedLabel("1018", text(604), 1), 0, 1, 1, 1);
    login_ = gtk_entry_new();
    gtk_widget_set_name(login_, "1010");
    password_ = gtk_entry_new();
    gtk_widget_set_name(password_, "1007");
    gtk_entry_set_visibility(GTK_ENTRY(password_), FALSE);
    // Typed characters show as '#'.
    gtk_entry_set_invisible_char(GTK_ENTRY(password_), '#');
    // Enter in either field presses the default button: Cancel at first, OK once the password has
    // changed.
    gtk_entry_set_activates_default(GTK_ENTRY(login_), TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(password_), TRUE);
    gtk_grid_attach(GTK_GRID(grid), login_, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), password_, 1, 1, 1, 1);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(exit_))), grid);
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(exit_), text(602).c_str(), GTK_RESPONSE_OK), "1008");
    gtk_widget_set_name(gtk_dialog_add_button(GTK_DIALOG(exit_), text(606).c_str(), GTK_RESPONSE_CANCEL), "1009");
    // Cancel is the default until a password is typed.
    gtk_dialog_set_default_response(GTK_DIALOG(exit_), GTK_RESPONSE_CANCEL);
    g_signal_connect(password_, "changed", G_CALLBACK(&GtkShell::onPasswordChanged), this);
    gtk_widget_show_all(exit_);
}

void GtkShell::onPasswordChanged(GtkEditable*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Any edit of the password, even emptying it, makes OK the default until this dialog closes; a
    // new exit dialog starts with Cancel again.
    gtk_dialog_set_default_response(GTK_DIALOG(shell->exit_), GTK_RESPONSE_OK);
}

void GtkShell::onResponse(GtkDialog* dialog, gint response, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    GtkWidget* w = GTK_WIDGET(dialog);
    // A response from a dialog that is no longer current matches none and is ignored. Closing the
    // exit window gives a response other than OK, so it goes to exitCancel.
    if (w == shell->exit_) {
        guarded(shell, [&] {
            if (response == GTK_RESPONSE_OK) shell->exitOk();
            else shell->exitCancel();
        });
    } else if (w == shell->status_) {
        shell->closeDialog(&shell->status_, kStatus);
    } else if (w == shell->about_) {
        shell->closeDialog(&shell->about_, kAbout);
    }
}

void GtkShell::exitOk() {
    // Nothing happens without an open exit dialog, for example when this is called twice.
    if (!exit_) return;
    ZTPrintStream::println("IDOK");
    const std::string login = gtk_entry_get_text(GTK_ENTRY(login_));
    std::string password = gtk_entry_get_text(GTK_ENTRY(password_));
    ShellReply reply = shell_.exitCheck(login, password);
    // explicit_bzero overwrites this copy of the password after the check, in a way the compiler
    // cannot drop.
    explicit_bzero(password.data(), password.size());
    if (!reply.ok) {
        // The dialog stays open for another try.
        showMessage(exit_, reply.caption, reply.lines.front());
        return;
    }
    // Closed before finish(), so finish's event drain takes it off the screen first.
    closeDialog(&exit_, kExit);
    finish(reply);
}

void GtkShell::exitCancel() {
    if (!exit_) return;
    ZTPrintStream::println("IDCANCEL");
    closeDialog(&exit_, kExit);
}

void GtkShell::showMessage(GtkWidget* owner, const std::string& caption, const std::string& body) {
    // Only one message box exists at a time; a new one replaces the old.
    if (message_) gtk_widget_destroy(message_);
    // The "%s" format keeps the body text from being read as a format string.
    message_ = gtk_message_dialog_new(owner ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                      GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(message_), caption.c_str());
    g_signal_connect(message_, "response", G_CALLBACK(&GtkShell::onMessageResponse), this);
    // gtk_widget_destroyed sets message_ to null when the box goes, however it is closed.
    g_signal_connect(message_, "destroy", G_CALLBACK(gtk_widget_destroyed), &message_);
    gtk_widget_show_all(message_);
}

void GtkShell::onMessageResponse(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

GtkWidget* GtkShell::fileDialog(bool save) {
    // A second backup command replaces an open chooser instead of stacking a new one on top.
    if (files_) gtk_widget_destroy(files_);
    // The title and the accept button share one text: 624 to write, 625 to restore; 606 is cancel.
    files_ = gtk_file_chooser_dialog_new(text(save ? 624 : 625).c_str(), nullptr,
                                         save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                         text(606).c_str(), GTK_RESPONSE_CANCEL,
                                         text(save ? 624 : 625).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    addFilters(GTK_FILE_CHOOSER(files_));
    g_signal_connect(files_, "destroy", G_CALLBACK(gtk_widget_destroyed), &files_);
    g_signal_connect(files_, "response", G_CALLBACK(save ? &GtkShell::onSaveResponse : &GtkShell::onOpenResponse),
                     this);
    gtk_widget_show_all(files_);
    return files_;
}

void GtkShell::writeBackup() { fileDialog(true); }
void GtkShell::restoreBackup() { fileDialog(false); }

// The chosen file's path, or "" when the dialog was closed without a choice.
static std::string chosenFile(GtkDialog* dialog, gint response) {
    // Cancel, closing the window or any response other than accept gives "".
    if (response != GTK_RESPONSE_ACCEPT) return "";
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    std::string path = name ? name : "";
    g_free(name);
    return path;
}

void GtkShell::onSaveResponse(GtkDialog* dialog, gint response, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    std::string path = chosenFile(dialog, response);
    if (path.empty()) {
        gtk_widget_destroy(GTK_WIDGET(dialog));
        return;
    }
    // The extension is added before the existence check, so the question names the file that will
    // actually be written.
    path = Shell::withBackupExtension(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // Asked with the name that will be written, extension included.
        gchar* base = g_path_get_basename(path.c_str());
        GtkWidget* ask = gtk_message_dialog_new(GTK_WINDOW(dialog), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                GTK_BUTTONS_YES_NO,
                                                g_dgettext("gtk30", "A file named “%s” already exists.  Do you "
                                                                    "want to replace it?"),
                                                base);
        g_free(base);
        gtk_window_set_title(GTK_WINDOW(ask), text(616).c_str());
        // gtk_dialog_run blocks in a nested loop until the question is answered.
        const gint answer = gtk_dialog_run(GTK_DIALOG(ask));
        gtk_widget_destroy(ask);
        if (answer != GTK_RESPONSE_YES) return;  // the save dialog stays for another name
    }
    // The chooser goes before the backup runs, and its destroy handler sets files_ to null.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    guarded(shell, [&] {
        ShellReply reply = shell->shell_.backup(path);
        if (!reply.ok) shell->showMessage(nullptr, reply.caption, reply.lines.front());
    });
}

void GtkShell::onOpenResponse(GtkDialog* dialog, gint response, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const std::string path = chosenFile(dialog, response);
    // The chooser is destroyed in every case, a cancel included.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (path.empty()) return;
    guarded(shell, [&] {
        ShellReply reply = shell->shell_.restore(path);
        if (!reply.ok) {
            shell->showMessage(nullptr, reply.caption, reply.lines.front());
            return;
        }
        // On success the restore's finish step runs once the closed chooser has left the screen.
        shell->finish(reply);
    });
}

// The error box uses the shell's error caption and has no owner window.
void GtkShell::showError(const std::string& message) { showMessage(nullptr, Shell::kErrorCaption, message); }

void GtkShell::finish(ShellReply& reply) {
    // A reply without a finish step needs nothing more.
    if (!reply.finish) return;
    while (gtk_events_pending()) gtk_main_iteration();  // the closed dialogs leave the screen first
    reply.finish();
}

}  // namespace orva
