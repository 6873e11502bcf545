// The GTK tray on a fake backend, under a virtual X display: the menu, the
// three dialogs read back and driven, a screenshot of each under the build
// directory. A build without GTK 3 reports the test skipped.
#include <gtest/gtest.h>

#ifndef ORVA_HAVE_GTK

// Compiled only when ORVA_HAVE_GTK is not defined, so the suite still holds one test and the run
// reports a skip with its reason instead of having no GTK test at all.
TEST(GtkShell, NeedsGtk3) { GTEST_SKIP() << "built without GTK 3 (pkg-config found no gtk+-3.0)"; }

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/MainLoop.h"
#include "app/Shell.h"
#include "app/gtk/GtkShell.h"
#include "support/VirtualDisplay.h"
#include "tests/app/ShellTestSupport.h"

namespace {

using shelltest::T;

// The display the tests draw on: DISPLAY when set, else an Xvfb of our own.
using orva::test::VirtualDisplay;

// Made once in SetUpTestSuite and deleted in TearDownTestSuite; every test of the suite draws on
// this one display.
VirtualDisplay* g_display = nullptr;
// True only when the display started and GtkShell::openDisplay then succeeded; each SetUp skips on
// false, giving g_why as the reason.
bool g_ready = false;
// Filled by VirtualDisplay::start when it fails; when start succeeded but GTK could not open the
// display, SetUpTestSuite puts its own message here.
std::string g_why;

// Runs every queued GTK event without blocking, then returns; drawing, widget destruction and the
// chooser's folder reading only take effect through these events.
void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Depth-first search by widget name, returning the first match in pre-order; the dialogs' controls
// are looked up by numeric names such as "1008".
GtkWidget* find(GtkWidget* root, const std::string& name) {
    if (!root) return nullptr;
    if (name == gtk_widget_get_name(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    struct Search {
        std::string name;
        GtkWidget* found = nullptr;
    } search{name};
    // gtk_container_forall also visits internal children, which gtk_container_foreach skips, so
    // controls inside a dialog's built-in areas are found too.
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            // Once a match is found the remaining siblings are still visited but not searched
            // further, so the earliest match is the one kept.
            if (!s->found) s->found = find(child, s->name);
        },
        &search);
    return search.found;
}

std::string labelText(GtkWidget* root, const std::string& name) {
    GtkWidget* w = find(root, name);
    // The angle-bracket texts never equal real label text, so a failed EXPECT_EQ shows whether the
    // name was missing or belonged to a widget with no text.
    if (!w) return "<no " + name + ">";
    if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
    if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
    return "<" + name + " has no text>";
}

// Waits until the window is on the screen and drawn, then saves it as
// "<build>/screenshots/<name>.png"; the file's size.
long long screenshot(GtkWidget* window, const std::string& name) {
    bool drawn = false;
    // Connected after the default handler, so the flag is set only once the window's own drawing
    // has run; the flag is a local on this stack.
    const gulong handler = g_signal_connect_after(
        window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            // FALSE lets any later draw handlers run as well.
            return FALSE;
        }),
        &drawn);
    // Forces a fresh draw even if the window was drawn before, so the flag can become true.
    gtk_widget_queue_draw(window);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Up to ten seconds of pumping at 5 ms intervals; on timeout it goes on anyway and the colour
    // check below decides.
    while (!(drawn && gtk_widget_get_mapped(window)) && std::chrono::steady_clock::now() < end) {
        pump();
        g_usleep(5000);
    }
    // Must be disconnected before returning: the handler holds a pointer to `drawn`, which dies
    // with this call.
    g_signal_handler_disconnect(window, handler);
    // Waits until the X server has handled every request, so the pixels read back include the
    // drawing just done.
    gdk_display_sync(gdk_display_get_default());
    pump();
    GdkWindow* gw = gtk_widget_get_window(window);
    if (!gw) return 0;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (!shot) return 0;
    // A window not yet on the screen reads back as one colour.
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    // Each pixel's first three bytes are compared with the top-left pixel; the first difference
    // ends both loops, while a uniform 200 by 100 window compares all 20000 pixels and yields 0.
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    bool varied = false;
    for (int y = 0; y < gdk_pixbuf_get_height(shot) && !varied; ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(shot) && !varied; ++x)
            varied = std::memcmp(px + y * stride + x * channels, px, 3) != 0;
    if (!varied) {
        g_object_unref(shot);
        return 0;
    }
    const std::string dir = std::string(ORVA_BINARY_DIR) + "/screenshots";
    // The result is ignored: a folder left by an earlier screenshot makes mkdir fail harmlessly,
    // and a real failure shows up as a failed save.
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name + ".png";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    g_object_unref(shot);
    struct stat st {};
    // The size comes from the saved file, so a test's EXPECT_GT against 0 checks that a non-empty
    // PNG was written; any failure on the way returns 0.
    return saved && stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

class GtkShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once before any tray is built, so every test's menu and dialogs see the
        // installation texts.
        shelltest::loadInstallationTexts();
        g_display = new VirtualDisplay();
        // Short-circuit: GTK opens the display only after the virtual display has started.
        g_ready = g_display->start(&g_why) && orva::GtkShell::openDisplay(nullptr, nullptr);
        // An empty reason here means the display started and only GTK failed.
        if (!g_ready && g_why.empty()) g_why = "GTK cannot open the display";
    }
    static void TearDownTestSuite() {
        CFile::clearTable();
        delete g_display;
        g_display = nullptr;
    }
    void SetUp() override {
        if (!g_ready) GTEST_SKIP() << g_why;
        // The exit test relies on this: ending the program through the backend ends the loop with
        // code 1.
        backend.onEnd = [this] { loop.end(1); };
        // Built after onEnd is set, so no command of the tray can reach the backend without it.
        tray = std::make_unique<orva::GtkShell>(loop, shell);
    }
    void TearDown() override {
        // The tray goes before backend, shell and loop, which it uses; the pump lets its
        // destruction events run before the next test.
        tray.reset();
        pump();
    }

    shelltest::FakeBackend backend;
    // Declared after backend, which it is built on, so backend is initialized first.
    orva::Shell shell{backend};
    orva::MainLoop loop;
    std::unique_ptr<orva::GtkShell> tray;
};

TEST_F(GtkShellTest, MenuHasTheEntriesInOrder) {
    std::vector<std::string> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
    // Separators become "-" and submenu entries are indented by two spaces, so the flat list also
    // records which entries hang under T(623).
    for (GList* l = children; l; l = l->next) {
        GtkWidget* item = GTK_WIDGET(l->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            items.push_back("-");
            continue;
        }
        items.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
            GList* subItems = gtk_container_get_children(GTK_CONTAINER(sub));
            for (GList* s = subItems; s; s = s->next)
                items.push_back("  " + std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(s->data))));
            g_list_free(subItems);
        }
    }
    // Frees only the list nodes; the widgets stay owned by the menu.
    g_list_free(children);
    EXPECT_EQ(items, (std::vector<std::string>{T(600), T(601), "-", T(623), "  " + T(624), "  " + T(625), T(602)}));
}

TEST_F(GtkShellTest, StatusDialogShowsTheSixValuesOnce) {
    tray->showStatus();
    GtkWidget* dialog = tray->statusDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(tray->displayDialog(), orva::GtkShell::kStatus);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), T(601));
    const std::pair<const char*, std::string> rows[] = {
        {"1019", T(607)}, {"1011", "2024-05-06 07:08:09"}, {"1020", T(608)}, {"1012", "192.0.2.7 : 3000"},
        {"1021", T(609)}, {"1013", "2"},                   {"1022", T(610)}, {"1014", "41"},
        {"1023", T(611)}, {"1015", "COM1, COM3"},          {"1024", T(612)}, {"1016", "2"},
        {"1", T(613)},
    };
    // Each name is a widget in the dialog paired with the text it must show, captions and values
    // alternating.
    for (const auto& [name, value] : rows) EXPECT_EQ(labelText(dialog, name), value) << name;

    backend.statusValues.workstations = "5";
    tray->showStatus();  // already open: nothing happens
    EXPECT_EQ(tray->statusDialog(), dialog);
    // The dialog keeps the values read when it opened: the backend now says "5" but the label
    // still reads "2".
    EXPECT_EQ(labelText(dialog, "1013"), "2");  // taken when it opened
    EXPECT_GT(screenshot(dialog, "status"), 0);
    tray->showAbout();  // another dialog still opens
    // displayDialog is a bit set with one bit per open dialog.
    EXPECT_EQ(tray->displayDialog(), orva::GtkShell::kStatus | orva::GtkShell::kAbout);

    gtk_button_clicked(GTK_BUTTON(find(dialog, "1")));
    EXPECT_EQ(tray->statusDialog(), nullptr);
    EXPECT_EQ(tray->displayDialog(), orva::GtkShell::kAbout);
}

TEST_F(GtkShellTest, AboutDialogShowsTheVersionLine) {
    tray->showAbout();
    GtkWidget* dialog = tray->aboutDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), T(600));
    EXPECT_EQ(labelText(dialog, "1056"), "v.1.1.2.1  dbv.1.0d");
    EXPECT_EQ(labelText(dialog, "1"), T(613));
    EXPECT_NE(find(dialog, "1049"), nullptr);
    EXPECT_GT(screenshot(dialog, "about"), 0);
    // The close box sends GTK_RESPONSE_DELETE_EVENT, which closes the About dialog and clears
    // every bit.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);  // the window's close box
    EXPECT_EQ(tray->aboutDialog(), nullptr);
    EXPECT_EQ(tray->displayDialog(), 0);
}

TEST_F(GtkShellTest, ExitDialogRefusesAWrongPasswordThenStops) {
    tray->showExit();
    GtkWidget* dialog = tray->exitDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), T(602));
    EXPECT_EQ(labelText(dialog, "1017"), T(603));
    EXPECT_EQ(labelText(dialog, "1018"), T(604));
    EXPECT_EQ(labelText(dialog, "1008"), T(602));
    EXPECT_EQ(labelText(dialog, "1009"), T(606));
    GtkWidget* password = find(dialog, "1007");
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(password)));
    EXPECT_EQ(gtk_entry_get_invisible_char(GTK_ENTRY(password)), static_cast<gunichar>('#'));
    // With both fields empty the default button is "1009"; after typing, the assertion below
    // expects "1008" instead.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), find(dialog, "1009"));

    gtk_entry_set_text(GTK_ENTRY(find(dialog, "1010")), "op1");
    gtk_entry_set_text(GTK_ENTRY(password), "wrong");
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), find(dialog, "1008"));
    EXPECT_GT(screenshot(dialog, "exit"), 0);

    gtk_button_clicked(GTK_BUTTON(find(dialog, "1008")));
    GtkWidget* box = tray->messageBox();
    ASSERT_NE(box, nullptr);
    gchar* boxText = nullptr;
    // The "text" property comes back as a newly allocated string, freed below with g_free; null is
    // read as empty.
    g_object_get(box, "text", &boxText, nullptr);
    EXPECT_EQ(std::string(boxText ? boxText : ""), T(622));
    g_free(boxText);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(box)), T(617));
    EXPECT_GT(screenshot(box, "exit-refused"), 0);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    EXPECT_EQ(tray->messageBox(), nullptr);
    EXPECT_EQ(tray->exitDialog(), dialog);  // stays open for another try
    // Only the login check reached the backend; the wrong password did not close the program.
    EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{"loginExists op1"});

    gtk_entry_set_text(GTK_ENTRY(password), "secret1");
    gtk_button_clicked(GTK_BUTTON(find(dialog, "1008")));
    EXPECT_EQ(tray->exitDialog(), nullptr);
    // The right password is checked anew before closeProgram runs, and the dialog closes.
    EXPECT_EQ(backend.takeCalls(), (std::vector<std::string>{"loginExists op1", "closeProgram op1"}));
    int code = 0;
    EXPECT_TRUE(loop.ended(&code));
    EXPECT_EQ(code, 1);
}

TEST_F(GtkShellTest, ExitDialogCancelClosesIt) {
    tray->showExit();
    // The second call opens no second dialog: only the kExit bit is set.
    tray->showExit();
    EXPECT_EQ(tray->displayDialog(), orva::GtkShell::kExit);
    gtk_button_clicked(GTK_BUTTON(find(tray->exitDialog(), "1009")));
    EXPECT_EQ(tray->exitDialog(), nullptr);
    EXPECT_EQ(tray->displayDialog(), 0);
    EXPECT_TRUE(backend.takeCalls().empty());
}

TEST_F(GtkShellTest, RunsQueuedCommandsInsideItsLoopUntilTheEnd) {
    std::vector<int> seen;
    loop.post([&] { seen.push_back(1); });
    loop.post([&] {
        tray->showStatus();  // a command of the queue may open a dialog
        seen.push_back(2);
        loop.end(3);
    });
    // run returns the code passed to loop.end; the posted commands run in order inside the GTK
    // loop.
    EXPECT_EQ(tray->run(), 3);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_NE(tray->statusDialog(), nullptr);
}

TEST_F(GtkShellTest, SaveDialogOffersBakAndAddsTheExtension) {
    orva::test::TempDir dir;
    tray->writeBackup();
    GtkWidget* chooser = tray->fileChooser();
    ASSERT_NE(chooser, nullptr);
    std::vector<std::string> filters;
    GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    for (GSList* l = list; l; l = l->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
    g_slist_free(list);
    EXPECT_EQ(filters, (std::vector<std::string>{"ORVA-2 (*.bak)", "All files (*.*)"}));
    EXPECT_EQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser))),
              std::string("ORVA-2 (*.bak)"));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str());
    // Given without an extension; the expected backend call below shows ".bak" added.
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "night");
    // The chooser takes a choice only once it has read the folder.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to ten seconds until the chooser reports a file name, meaning it has read the
    // folder.
    for (;;) {
        pump();
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool ready = name != nullptr;
        g_free(name);
        if (ready || std::chrono::steady_clock::now() > end) break;
        g_usleep(5000);
    }
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // Closing may take events to finish, so up to 200 pumps of 5 ms, about one second, are
    // allowed.
    for (int i = 0; i < 200 && tray->fileChooser(); ++i) {
        pump();
        g_usleep(5000);
    }
    EXPECT_EQ(tray->fileChooser(), nullptr);
    EXPECT_EQ(backend.takeCalls(), std::vector<std::string>{"backup " + dir.file("night.bak")});

    tray->restoreBackup();  // closed without a choice: nothing happens
    ASSERT_NE(tray->fileChooser(), nullptr);
    gtk_dialog_response(GTK_DIALOG(tray->fileChooser()), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(tray->fileChooser(), nullptr);
    EXPECT_TRUE(backend.takeCalls().empty());
}

TEST_F(GtkShellTest, RaisedCommandShowsTheErrorBox) {
    backend.statusFailure = "no row port";
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
    // Entry 1 is the second menu entry; with statusFailure set the command fails, an error box
    // appears and no dialog bit is set.
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));  // server status
    g_list_free(items);
    ASSERT_NE(tray->messageBox(), nullptr);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(tray->messageBox())), std::string("Error Message"));
    EXPECT_EQ(tray->displayDialog(), 0);
}

TEST_F(GtkShellTest, IconFollowsTheRecordedState) {
    EXPECT_EQ(tray->shownIconState(), 1);
    backend.iconState = 2;
    tray->refreshIcon();
    EXPECT_EQ(tray->shownIconState(), 2);
    // Only state 2 is shown as such; 7 falls back to the idle icon state 1.
    backend.iconState = 7;  // anything but 2 is idle
    tray->refreshIcon();
    EXPECT_EQ(tray->shownIconState(), 1);
}

}  // namespace

#endif
