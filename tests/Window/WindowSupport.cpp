/*
 * Drives the program's real GTK windows through the X server, on the thread that runs the toolkit.
 * Widgets are looked up by name when needed, input goes out through the XTest extension, and the
 * main loop is then run through PumpUntil so that handlers react before the caller goes on. The
 * display has to be open before the other helpers are used, and input needs a widget already laid
 * out in a realized window, such as WaitFor returns.
 */
#include "Window/WindowSupport.h"

#include <cstdlib>
#include <cstring>

#include "Installer/Source/App/Window/WindowFrontEnd.h"

// Last: the X headers define names (None, Status) that other headers use.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace WindowTest {

namespace {

GtkWidget* FindIn(GtkWidget* widget, const char* name)
{
    if (std::strcmp(gtk_widget_get_name(widget), name) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    struct Search {
        const char* name;
        GtkWidget* found;
    } search{name, nullptr};
    // Unlike gtk_container_foreach, this also visits a container's internal children. It can't be
    // stopped early, so the null check in the callback keeps the first match.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            Search* s = static_cast<Search*>(data);
            if (s->found == nullptr) s->found = FindIn(child, s->name);
        },
        &search);
    return search.found;
}

}  // namespace

bool HaveDisplay()
{
    // The first answer is kept for the whole process, a failure included.
    static const bool opened = WindowFrontEnd::OpenDisplay();
    return opened;
}

GtkWidget* Find(const char* name)
{
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
        found = FindIn(GTK_WIDGET(item->data), name);
    }
    // Frees only the list's links; the windows stay with GTK.
    g_list_free(windows);
    return found;
}

void Pump(int milliseconds)
{
    PumpUntil([] { return false; }, milliseconds);
}

bool Shown(const char* name)
{
    GtkWidget* widget = Find(name);
    if (widget == nullptr || !gtk_widget_is_drawable(widget)) return false;
    GtkAllocation box;
    gtk_widget_get_allocation(widget, &box);
    // GTK gives a widget a 1 by 1 allocation until its first layout, so that size doesn't count as
    // shown.
    return box.width > 1 && box.height > 1;
}

GtkWidget* WaitFor(const char* name, int milliseconds)
{
    return PumpUntil([name] { return Shown(name); }, milliseconds) ? Find(name) : nullptr;
}

namespace {

// Moves the display's pointer to the middle of the widget, as a mouse would.
void PointAt(GtkWidget* widget)
{
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GtkAllocation box;
    gtk_widget_get_allocation(widget, &box);
    int x = 0;
    int y = 0;
    // An 80 by 30 widget at (10, 20) gives (50, 35); with the window's origin at (100, 200) the
    // pointer goes to (150, 235).
    gtk_widget_translate_coordinates(widget, top, box.width / 2, box.height / 2, &x, &y);
    int left = 0;
    int upper = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &left, &upper);
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
    XTestFakeMotionEvent(display, -1, left + x, upper + y, CurrentTime);
    XFlush(display);
    Pump(40);
}

}  // namespace

void Click(GtkWidget* widget)
{
    PointAt(widget);
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    // Lets the press be handled before the release is sent.
    Pump(30);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    Pump(40);
}

void PressKey(GtkWidget* widget, guint keyval)
{
    // Without a window manager the keyboard goes to the window under the pointer.
    PointAt(widget);
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
    // XTest takes keycodes, not symbols, and no modifier is pressed here: the keyval for "A" types
    // "a".
    const KeyCode code = XKeysymToKeycode(display, keyval);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XFlush(display);
    Pump(20);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    Pump(40);
}

std::string LabelText(const char* name)
{
    GtkWidget* widget = Find(name);
    if (widget == nullptr) return "(no " + std::string(name) + ")";
    if (GTK_IS_BUTTON(widget)) return gtk_button_get_label(GTK_BUTTON(widget));
    return gtk_label_get_text(GTK_LABEL(widget));
}

void Screenshot(const char* name)
{
    const char* folder = std::getenv("TARNWICK_SCREENSHOTS");
    if (folder == nullptr || folder[0] == '\0') return;
    Pump(600);
    const std::string command = "import -window root '" + std::string(folder) + "/" + name + ".png'";
    if (std::system(command.c_str()) != 0) g_printerr("screenshot %s failed\n", name);
}

void When(std::function<bool()> predicate, std::function<void()> action)
{
    struct Pending {
        std::function<bool()> predicate;
        std::function<void()> action;
    };
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            Pending* pending = static_cast<Pending*>(data);
            if (!pending->predicate()) return G_SOURCE_CONTINUE;
            // GLib doesn't dispatch a source again while its callback runs, so an action that runs
            // a nested loop isn't started twice, and Pending lives until it returns.
            pending->action();
            delete pending;
            return G_SOURCE_REMOVE;
        },
        new Pending{std::move(predicate), std::move(action)});
}

}  // namespace WindowTest
