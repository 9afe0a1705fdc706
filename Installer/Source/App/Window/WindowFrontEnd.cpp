// The window front end: the main window with its menu, its main loop, the quit, and the links it
// hands to the desktop.
#include "Installer/Source/App/Window/WindowFrontEnd.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "Installer/Source/App/Window/WindowParts.h"
#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/MainThread.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"

namespace WindowParts {

// Looks the symbol up in the localized strings and drops the accelerator mark, which would
// otherwise show up in the button's title.
std::string Button(const char* symbol) { return StripAccelerator(LocalizedFormat(symbol).c_str()); }

std::string Title()
{
    const std::string title = GetWindowTitle();
    // A "<" or "{" means that a placeholder in the title is still unfilled. A title such as
    // "Install {Name}" is therefore replaced as a whole, not shown in part.
    if (title.empty() || title.find_first_of("<{") != std::string::npos) return kFallbackTitle;
    return title;
}

std::string Escaped(const std::string& text)
{
    // GLib allocates the result, so it is copied into the string and then released with g_free.
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

// The label starts empty and the caller sets its text. A wrapping label is at most 60 characters
// wide unless the caller sets another width, as the message rows do.
GtkWidget* NewLabel(const char* name, bool wrap)
{
    GtkWidget* label = gtk_label_new("");
    gtk_widget_set_name(label, name);
    // Labels are centred by default; 0 puts the text at the left edge.
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (wrap) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    }
    return label;
}

GtkWidget* NewButton(const char* name)
{
    GtkWidget* button = gtk_button_new_with_label("");
    gtk_widget_set_name(button, name);
    return button;
}

void SetButton(GtkWidget* button, const std::string& title) { gtk_button_set_label(GTK_BUTTON(button), title.c_str()); }

// The bundle's own icon, when the program runs from its bundle.
std::string BundleIcon()
{
    // An empty result means no bundle or no icon file in it, and the constructor then falls back
    // to a themed icon.
    char bundle[1024] = {};
    if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) return std::string();
    const std::string icon = std::string(bundle) + "/Contents/Resources/emberfall-updater.svg";
    return Tarnwick::File::FileExists(icon.c_str()) ? icon : std::string();
}

}  // namespace WindowParts

using namespace WindowParts;

namespace {

// The menu item can lag behind the real state by up to this long, which is why Quit asks again for
// itself.
const guint kQuitCheckMilliseconds = 250;

std::string BundleName()
{
    char bundle[1024] = {};
    char name[256] = {};
    // The name is read only when the bundle path is known, and an empty name counts as missing.
    if (Tarnwick::System::GetBundlePath(bundle, sizeof bundle) &&
        Tarnwick::System::LoadBundleInfoString(bundle, "CFBundleName", name, sizeof name) && name[0] != '\0')
        return name;
    return kFallbackTitle;
}

// Called when the task queue's descriptor becomes readable, also from the nested loop of a modal
// dialog. A true answer from ServeQueue is taken as the request to end the main loop.
gboolean OnWake(gint, GIOCondition, gpointer data)
{
    Window* w = static_cast<Window*>(data);
    if (Platform::MainThread::ServeQueue()) {
        if (w->loop != nullptr) {
            g_main_loop_quit(w->loop);
        } else {
            // No main loop exists yet or any more, so the request is kept for RunMainLoop to find.
            w->stopAsked = true;
        }
    }
    return G_SOURCE_CONTINUE;
}

gboolean OnQuitCheck(gpointer data)
{
    Window* w = static_cast<Window*>(data);
    // Greys the item out while quitting is refused. The item must exist by now, so MenuBar has to
    // run before the timer is set up.
    gtk_widget_set_sensitive(w->quitItem, w->CanQuit());
    return G_SOURCE_CONTINUE;
}

// Shared by the menu item, its shortcut and the window's close button. The last does not pass
// through the menu item, so its greyed state alone would not be enough.
void Quit(Window* w)
{
    if (!w->CanQuit()) {
        gdk_display_beep(gtk_widget_get_display(w->window));
        return;
    }
    w->owner->Terminate();
}

void OnQuitItem(GtkMenuItem*, gpointer data) { Quit(static_cast<Window*>(data)); }

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    // Closing the window is the Quit: refused while an install runs or a sheet is open.
    Quit(static_cast<Window*>(data));
    // TRUE stops the toolkit's own handling, which would destroy the window while this object
    // still uses it. The destructor does that.
    return TRUE;
}

// Also stores the Quit item in the window's state, where OnQuitCheck finds it.
GtkWidget* MenuBar(Window* w, GtkAccelGroup* accelerators)
{
    // The application menu's titles name the bundle in place of their "*".
    const std::string bundle = BundleName();
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* top = gtk_menu_item_new_with_label(bundle.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    w->quitItem = gtk_menu_item_new_with_label(("Quit " + bundle).c_str());
    gtk_widget_set_name(w->quitItem, "quit");
    gtk_widget_add_accelerator(w->quitItem, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    g_signal_connect(w->quitItem, "activate", G_CALLBACK(OnQuitItem), w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w->quitItem);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return bar;
}

}  // namespace

bool IsOpenableLink(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    // Lowers ASCII letters only, whatever the locale, so that "MAILTO" matches even where the
    // local rules for "I" differ.
    for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto";
}

bool WindowFrontEnd::OpenDisplay()
{
    const char* wanted = std::getenv("TARNWICK_FRONT_END");
    // Tested before the toolkit is touched. Any value other than exactly "terminal" is ignored.
    if (wanted != nullptr && std::strcmp(wanted, "terminal") == 0) return false;
    // Unlike gtk_init, this returns FALSE without a display instead of ending the program, so the
    // caller can go on in the terminal.
    return gtk_init_check(nullptr, nullptr) == TRUE;
}

WindowFrontEnd::WindowFrontEnd() : window_(new Window)
{
    Window* w = window_.get();
    w->owner = this;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(w->window, "main-window");
    gtk_window_set_title(GTK_WINDOW(w->window), Title().c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), 620, 440);
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    const std::string icon = BundleIcon();
    // Also reached when the icon file exists but cannot be loaded; the null error argument drops
    // the reason.
    if (icon.empty() || !gtk_window_set_icon_from_file(GTK_WINDOW(w->window), icon.c_str(), nullptr))
        gtk_window_set_icon_name(GTK_WINDOW(w->window), "system-software-update");
    g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), w);

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accelerators);
    // The window holds its own reference to the group, so the pointer stays good for MenuBar
    // below.
    g_object_unref(accelerators);
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(body), MenuBar(w, accelerators), FALSE, FALSE, 0);
    // The pages share one place in the window, and the stack shows one of them at a time.
    w->stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(w->stack), IdlePage(w), "idle");
    gtk_stack_add_named(GTK_STACK(w->stack), LicencePage(w), "licence");
    gtk_stack_add_named(GTK_STACK(w->stack), LocationPage(w), "location");
    gtk_stack_add_named(GTK_STACK(w->stack), ProgressPage(w), "progress");
    gtk_box_pack_start(GTK_BOX(body), w->stack, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), body);
    gtk_widget_show_all(w->window);

    // The sources come last because their callbacks use the widgets made above. From here on,
    // tasks posted to the main thread wake the toolkit's loop.
    w->wakeSource = g_unix_fd_add(Platform::MainThread::WakeDescriptor(), G_IO_IN, &OnWake, w);
    w->quitTimer = g_timeout_add(kQuitCheckMilliseconds, &OnQuitCheck, w);
    // Sets the Quit item right at once, without waiting for the first tick.
    OnQuitCheck(w);
}

WindowFrontEnd::~WindowFrontEnd()
{
    Window* w = window_.get();
    // This timer may not be running, hence the test; the constructor always sets up the other two
    // sources. All of them go before the window, since their callbacks would reach destroyed
    // widgets or freed state.
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    g_source_remove(w->quitTimer);
    g_source_remove(w->wakeSource);
    gtk_widget_destroy(w->window);
    while (gtk_events_pending()) gtk_main_iteration();
}

void* WindowFrontEnd::MainWindow() const { return window_->window; }

bool WindowFrontEnd::CanQuit() const { return window_->CanQuit(); }

void WindowFrontEnd::SetLinkOpener(std::function<void(const std::string&)> opener) { window_->opener = opener; }

bool WindowFrontEnd::OpenLink(const std::string& url)
{
    if (!IsOpenableLink(url)) return false;
    // The replacement opener sees only addresses that passed the check above.
    if (window_->opener) {
        window_->opener(url);
        return true;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_->window), url.c_str(), GDK_CURRENT_TIME, &error)) {
        // The reason is released without being shown; the caller learns only that the link was not
        // handed on.
        g_clear_error(&error);
        return false;
    }
    return true;
}

void WindowFrontEnd::RunMainLoop()
{
    Window* w = window_.get();
    w->loop = g_main_loop_new(nullptr, FALSE);
    // Quitting a loop that is not yet running has no effect, so an earlier request to stop is
    // honoured by not starting it.
    if (!w->stopAsked) g_main_loop_run(w->loop);
    // Cleared so that an old request cannot end a later run.
    w->stopAsked = false;
    g_main_loop_unref(w->loop);
    // With the pointer null, OnWake goes back to keeping a stop request in the flag.
    w->loop = nullptr;
    // The window goes before the quit-time clean-up, which may take a moment.
    gtk_widget_hide(w->window);
    while (gtk_events_pending()) gtk_main_iteration();
}

void WindowFrontEnd::Activate()
{
    Window* w = window_.get();
    gtk_window_present(GTK_WINDOW(w->window));
    // Raised after the main window, so that the dialog waiting for an answer ends up in front.
    if (w->dialog != nullptr) gtk_window_present(GTK_WINDOW(w->dialog));
}
