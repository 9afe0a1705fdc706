#include "Installer/Source/App/Window/WindowFrontEnd.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Installer/Source/App/Controller.h"
#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Bridge/FindCD.h"
#include "Installer/Source/Bridge/PathView.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Platform/MainThread.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Thread/Thread.h"

namespace {

const int kBorder = 18;
const int kMessageListMaxHeight = 350;
const int kMessageChars = 56;
const int kPathIndent = 20;
const int kPathIconSize = 20;
const guint kDiscCheckMilliseconds = 500;
const guint kScrollCheckMilliseconds = 100;
const guint kQuitCheckMilliseconds = 250;
// The title before the product data names the product.
const char kFallbackTitle[] = "Tarnwick Updater";

// Whether the page has been shown to its end; a page with nothing to scroll has been.
const char kAtEndScript[] =
    "(function(){var e=document.scrollingElement||document.documentElement;"
    "return e.scrollTop+window.innerHeight>=e.scrollHeight-2;})()";

std::string Button(const char* symbol) { return StripAccelerator(LocalizedFormat(symbol).c_str()); }

std::string Title() {
    const std::string title = GetWindowTitle();
    if (title.empty() || title.find_first_of("<{") != std::string::npos) return kFallbackTitle;
    return title;
}

std::string Escaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

GtkWidget* NewLabel(const char* name, bool wrap) {
    GtkWidget* label = gtk_label_new("");
    gtk_widget_set_name(label, name);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (wrap) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    }
    return label;
}

GtkWidget* NewButton(const char* name) {
    GtkWidget* button = gtk_button_new_with_label("");
    gtk_widget_set_name(button, name);
    return button;
}

void SetButton(GtkWidget* button, const std::string& title) { gtk_button_set_label(GTK_BUTTON(button), title.c_str()); }

// Ejects the optical discs on a thread of its own: an eject can take seconds, and the window must
// keep answering meanwhile. One eject at a time.
void EjectWrongDiscs() {
    static std::atomic<bool> ejecting{false};
    if (ejecting.exchange(true)) return;
    std::thread([] {
        EjectAllOpticalVolumes();
        ejecting = false;
    }).detach();
}

// The bundle's own icon, when the program runs from its bundle.
std::string BundleIcon() {
    char bundle[1024] = {};
    if (!Tarnwick::System::GetBundlePath(bundle, sizeof bundle)) return std::string();
    const std::string icon = std::string(bundle) + "/Contents/Resources/emberfall-updater.svg";
    return Tarnwick::File::FileExists(icon.c_str()) ? icon : std::string();
}

std::string BundleName() {
    char bundle[1024] = {};
    char name[256] = {};
    if (Tarnwick::System::GetBundlePath(bundle, sizeof bundle) &&
        Tarnwick::System::LoadBundleInfoString(bundle, "CFBundleName", name, sizeof name) && name[0] != '\0')
        return name;
    return kFallbackTitle;
}

}  // namespace

bool IsOpenableLink(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto";
}

std::string MessageMarkup(const std::string& text) {
    std::string out;
    size_t at = 0;
    for (const DetectedLink& link : DetectURLs(text)) {
        out += Escaped(text.substr(at, link.start - at));
        out += "<a href=\"" + Escaped(link.url) + "\">" + Escaped(text.substr(link.start, link.length)) + "</a>";
        at = link.start + link.length;
    }
    return out + Escaped(text.substr(at));
}

struct WindowFrontEnd::Window {
    WindowFrontEnd* owner = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* stack = nullptr;
    GtkWidget* idleTitle = nullptr;
    GtkWidget* quitItem = nullptr;
    GMainLoop* loop = nullptr;
    bool stopAsked = false;
    guint wakeSource = 0;
    guint quitTimer = 0;
    int openSheets = 0;
    std::function<void(const std::string&)> opener;

    // The modal dialog now open and its answers to an interrupt.
    GtkDialog* dialog = nullptr;
    int stopAnswer = 0;
    int quitAnswer = 0;

    // Licence.
    GtkWidget* licenceFrame = nullptr;
    GtkWidget* licenceView = nullptr;
    GtkWidget* licenceNote = nullptr;
    GtkWidget* licenceButton1 = nullptr;
    GtkWidget* licenceButton2 = nullptr;
    InstallerButtonCallback licenceCallback = nullptr;
    bool licenceOpen = false;
    bool licenceLoaded = false;
    bool scrollChecking = false;
    guint scrollTimer = 0;

    // Install location.
    GtkWidget* locationText = nullptr;
    GtkWidget* pathRows = nullptr;
    GtkWidget* sizeLabel = nullptr;
    GtkWidget* sizeValue = nullptr;
    GtkWidget* freeLabel = nullptr;
    GtkWidget* freeValue = nullptr;
    GtkWidget* locationCancel = nullptr;
    GtkWidget* locationInstall = nullptr;
    GtkWidget* locationChoose = nullptr;
    std::string chosenFolder;
    std::string appendedPath;
    InstallerPathCallback locationCallback = nullptr;
    bool locationOpen = false;

    // Progress.
    GtkWidget* notesFrame = nullptr;
    GtkWidget* notesView = nullptr;
    GtkWidget* progressText = nullptr;
    GtkWidget* progressBar = nullptr;
    GtkWidget* progressButton = nullptr;
    double bar = 0.0;
    bool progressOpen = false;
    bool waitingForOK = false;
    Tarnwick::REvent* okEvent = nullptr;

    void ShowPage(const char* name) {
        gtk_window_set_title(GTK_WINDOW(window), Title().c_str());
        gtk_label_set_text(GTK_LABEL(idleTitle), Title().c_str());
        gtk_stack_set_visible_child_name(GTK_STACK(stack), name);
    }

    void EndSheet() {
        --openSheets;
        if (!licenceOpen && !locationOpen && !progressOpen) ShowPage("idle");
    }

    bool CanQuit() const { return InstallerCanQuit() && openSheets == 0; }
};

namespace {

using Window = WindowFrontEnd::Window;

gboolean OnWake(gint, GIOCondition, gpointer data) {
    Window* w = static_cast<Window*>(data);
    if (Platform::MainThread::ServeQueue()) {
        if (w->loop != nullptr) {
            g_main_loop_quit(w->loop);
        } else {
            w->stopAsked = true;
        }
    }
    return G_SOURCE_CONTINUE;
}

gboolean OnQuitCheck(gpointer data) {
    Window* w = static_cast<Window*>(data);
    gtk_widget_set_sensitive(w->quitItem, w->CanQuit());
    return G_SOURCE_CONTINUE;
}

void Quit(Window* w) {
    if (!w->CanQuit()) {
        gdk_display_beep(gtk_widget_get_display(w->window));
        return;
    }
    w->owner->Terminate();
}

void OnQuitItem(GtkMenuItem*, gpointer data) { Quit(static_cast<Window*>(data)); }

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing the window is the Quit: refused while an install runs or a sheet is open.
    Quit(static_cast<Window*>(data));
    return TRUE;
}

gboolean OnActivateLink(GtkLabel*, gchar* uri, gpointer data) {
    static_cast<Window*>(data)->owner->OpenLink(uri);
    // Handled here in every case, so that the toolkit never opens a refused address itself.
    return TRUE;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// The page's own load goes ahead; once it has loaded, every navigation (a link followed, a new
// window asked for) goes to the desktop instead and the page stays.
gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    const bool loaded = g_object_get_data(G_OBJECT(view), "loaded") != nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !loaded) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr) static_cast<Window*>(data)->owner->OpenLink(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) g_object_set_data(G_OBJECT(view), "loaded", GINT_TO_POINTER(1));
}

// A page view for the licence or the release notes. Scripts in the page never run; the licence
// view lets the window itself ask how far the page was scrolled.
GtkWidget* NewPageView(Window* w, const char* name, bool windowScripts) {
    WebKitSettings* settings = webkit_settings_new();
    // A page of text needs no graphics hardware, and a display without it would show nothing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_object_set(settings, "enable-javascript", windowScripts ? TRUE : FALSE, "enable-javascript-markup", FALSE,
                 "javascript-can-open-windows-automatically", FALSE, nullptr);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_widget_set_name(view, name);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), w);
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), w);
    return view;
}

void LoadPage(GtkWidget* view, const std::string& uri) {
    g_object_set_data(G_OBJECT(view), "loaded", nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
}

// ---- Licence

void LicenceAtEnd(Window* w) {
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    w->scrollTimer = 0;
    gtk_label_set_text(GTK_LABEL(w->licenceNote), LocalizedFormat("{ConfirmAgreement}").c_str());
    gtk_widget_set_sensitive(w->licenceButton1, TRUE);
}

void OnScrollChecked(GObject* source, GAsyncResult* result, gpointer data) {
    Window* w = static_cast<Window*>(data);
    w->scrollChecking = false;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value == nullptr) return;
    const bool atEnd = jsc_value_to_boolean(value);
    g_object_unref(value);
    if (atEnd && w->licenceOpen && w->scrollTimer != 0) LicenceAtEnd(w);
}

gboolean OnScrollCheck(gpointer data) {
    Window* w = static_cast<Window*>(data);
    // Before the page has loaded the view is empty, and an empty view would count as read.
    if (w->scrollChecking || g_object_get_data(G_OBJECT(w->licenceView), "loaded") == nullptr) return G_SOURCE_CONTINUE;
    w->scrollChecking = true;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->licenceView), kAtEndScript, -1, nullptr, nullptr, nullptr,
                                        &OnScrollChecked, w);
    return G_SOURCE_CONTINUE;
}

void FinishLicence(Window* w, int button) {
    if (!w->licenceOpen) return;
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    w->scrollTimer = 0;
    w->licenceOpen = false;
    w->EndSheet();
    w->licenceCallback(button);
}

void OnLicenceButton1(GtkButton*, gpointer data) { FinishLicence(static_cast<Window*>(data), 1); }
void OnLicenceButton2(GtkButton*, gpointer data) { FinishLicence(static_cast<Window*>(data), 2); }

// ---- Install location

void FillLocation(Window* w) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(w->pathRows));
    for (GList* item = old; item != nullptr; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(old);

    PathView view;
    view.SetPath(w->chosenFolder, w->appendedPath);
    const std::vector<PathView::PathItem>& items = view.Items();
    // The volume first, each folder below one step further right.
    for (size_t depth = 0; depth < items.size(); ++depth) {
        const PathView::PathItem& item = items[items.size() - 1 - depth];
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_set_name(row, item.isNew ? "path-row-new" : "path-row");
        gtk_widget_set_margin_start(row, static_cast<gint>(kPathIndent * depth));
        GtkWidget* icon = nullptr;
        if (!item.isNew) {
            GFile* file = g_file_new_for_path(item.path.c_str());
            GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
            if (info != nullptr && g_file_info_get_icon(info) != nullptr)
                icon = gtk_image_new_from_gicon(g_file_info_get_icon(info), GTK_ICON_SIZE_LARGE_TOOLBAR);
            if (info != nullptr) g_object_unref(info);
            g_object_unref(file);
        }
        // The folders the install will make carry the new-folder mark.
        if (icon == nullptr) icon = gtk_image_new_from_icon_name(item.isNew ? "folder-new" : "folder", GTK_ICON_SIZE_LARGE_TOOLBAR);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), kPathIconSize);
        gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
        GtkWidget* name = gtk_label_new(item.name.c_str());
        gtk_widget_set_tooltip_text(row, item.path.c_str());
        gtk_box_pack_start(GTK_BOX(row), name, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(w->pathRows), row, FALSE, FALSE, 0);
    }
    gtk_widget_show_all(w->pathRows);
    gtk_label_set_text(GTK_LABEL(w->freeValue),
                       FormatSize(Tarnwick::File::GetFreeSpace(w->chosenFolder.c_str()), true).c_str());
}

void FinishLocation(Window* w, bool install) {
    if (!w->locationOpen) return;
    w->locationOpen = false;
    w->EndSheet();
    if (install) {
        const std::string path = InstallerFrontEnd::InstallPath(w->chosenFolder, w->appendedPath);
        w->locationCallback(path.c_str());
    } else {
        w->locationCallback(nullptr);
    }
}

void OnLocationInstall(GtkButton*, gpointer data) { FinishLocation(static_cast<Window*>(data), true); }
void OnLocationCancel(GtkButton*, gpointer data) { FinishLocation(static_cast<Window*>(data), false); }

void OnLocationChoose(GtkButton*, gpointer data) {
    Window* w = static_cast<Window*>(data);
    const std::string choose = Button("{Choose}");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(choose.c_str(), GTK_WINDOW(w->window),
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, choose.c_str(),
                                                                Button("{Cancel}").c_str());
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), w->chosenFolder.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (folder != nullptr && w->locationOpen) {
            w->chosenFolder = folder;
            FillLocation(w);
        }
        g_free(folder);
    }
    g_object_unref(chooser);
}

// ---- Progress

void OnProgressButton(GtkButton*, gpointer data) {
    Window* w = static_cast<Window*>(data);
    if (!w->waitingForOK) {
        GetInstallerEngine().Cancel();
        return;
    }
    if (w->okEvent != nullptr) {
        Tarnwick::REvent* event = w->okEvent;
        w->okEvent = nullptr;
        Tarnwick::REvent::Signal(event);
    }
}

// ---- Disc request

struct DiscSearch {
    GtkDialog* dialog;
    std::string volumeName;
    std::string requiredFile;
    std::string root;
    guint timer;
};

gboolean OnDiscCheck(gpointer data) {
    DiscSearch* search = static_cast<DiscSearch*>(data);
    search->root = InstallerFindCD(search->volumeName.c_str(), search->requiredFile.c_str());
    if (search->root.empty()) {
        // A disc in the drive that is not the one asked for comes out, so that it can be swapped.
        EjectWrongDiscs();
        return G_SOURCE_CONTINUE;
    }
    search->timer = 0;
    gtk_dialog_response(search->dialog, GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

GtkWidget* NewDialog(Window* w, const std::string& title) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 440, -1);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), kBorder);
    gtk_box_set_spacing(GTK_BOX(area), 12);
    return dialog;
}

GtkWidget* AddDialogButton(GtkWidget* dialog, const char* name, const std::string& title, int response) {
    GtkWidget* button = NewButton(name);
    SetButton(button, title);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
    return button;
}

// Runs the dialog modally, remembering it for an interrupt; returns its response.
int RunDialog(Window* w, GtkWidget* dialog, int stopAnswer, int quitAnswer) {
    GtkDialog* outer = w->dialog;
    const int outerStop = w->stopAnswer;
    const int outerQuit = w->quitAnswer;
    w->dialog = GTK_DIALOG(dialog);
    w->stopAnswer = stopAnswer;
    w->quitAnswer = quitAnswer;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    w->dialog = outer;
    w->stopAnswer = outerStop;
    w->quitAnswer = outerQuit;
    gtk_widget_destroy(dialog);
    return response;
}

GtkWidget* ButtonRow() {
    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(row), 6);
    return row;
}

GtkWidget* NewPage() {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(page), kBorder);
    return page;
}

GtkWidget* IdlePage(Window* w) {
    GtkWidget* page = NewPage();
    gtk_widget_set_valign(page, GTK_ALIGN_CENTER);
    GtkWidget* icon = nullptr;
    const std::string file = BundleIcon();
    GdkPixbuf* picture = file.empty() ? nullptr : gdk_pixbuf_new_from_file_at_size(file.c_str(), 96, 96, nullptr);
    if (picture != nullptr) {
        icon = gtk_image_new_from_pixbuf(picture);
        g_object_unref(picture);
    } else {
        icon = gtk_image_new_from_icon_name("system-software-update", GTK_ICON_SIZE_DIALOG);
        gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
    }
    gtk_box_pack_start(GTK_BOX(page), icon, FALSE, FALSE, 0);
    w->idleTitle = gtk_label_new(kFallbackTitle);
    gtk_widget_set_name(w->idleTitle, "idle-title");
    gtk_box_pack_start(GTK_BOX(page), w->idleTitle, FALSE, FALSE, 0);
    return page;
}

GtkWidget* LicencePage(Window* w) {
    GtkWidget* page = NewPage();
    w->licenceFrame = gtk_frame_new(nullptr);
    gtk_box_pack_start(GTK_BOX(page), w->licenceFrame, TRUE, TRUE, 0);
    w->licenceNote = NewLabel("licence-note", true);
    gtk_box_pack_start(GTK_BOX(page), w->licenceNote, FALSE, FALSE, 0);
    GtkWidget* buttons = ButtonRow();
    w->licenceButton2 = NewButton("licence-button2");
    w->licenceButton1 = NewButton("licence-button1");
    g_signal_connect(w->licenceButton1, "clicked", G_CALLBACK(OnLicenceButton1), w);
    g_signal_connect(w->licenceButton2, "clicked", G_CALLBACK(OnLicenceButton2), w);
    gtk_container_add(GTK_CONTAINER(buttons), w->licenceButton2);
    gtk_container_add(GTK_CONTAINER(buttons), w->licenceButton1);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

GtkWidget* LocationPage(Window* w) {
    GtkWidget* page = NewPage();
    w->locationText = NewLabel("location-text", true);
    gtk_box_pack_start(GTK_BOX(page), w->locationText, FALSE, FALSE, 0);
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    w->pathRows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_name(w->pathRows, "path-view");
    gtk_container_set_border_width(GTK_CONTAINER(w->pathRows), 8);
    gtk_container_add(GTK_CONTAINER(scroller), w->pathRows);
    gtk_container_add(GTK_CONTAINER(frame), scroller);
    gtk_box_pack_start(GTK_BOX(page), frame, TRUE, TRUE, 0);

    GtkWidget* sizes = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(sizes), 12);
    gtk_grid_set_row_spacing(GTK_GRID(sizes), 4);
    w->sizeLabel = NewLabel("installation-size-label", false);
    w->sizeValue = NewLabel("installation-size", false);
    w->freeLabel = NewLabel("free-space-label", false);
    w->freeValue = NewLabel("free-space", false);
    gtk_grid_attach(GTK_GRID(sizes), w->sizeLabel, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(sizes), w->sizeValue, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(sizes), w->freeLabel, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(sizes), w->freeValue, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(page), sizes, FALSE, FALSE, 0);

    GtkWidget* buttons = ButtonRow();
    w->locationChoose = NewButton("location-choose");
    w->locationCancel = NewButton("location-cancel");
    w->locationInstall = NewButton("location-install");
    gtk_widget_set_can_default(w->locationInstall, TRUE);
    gtk_container_add(GTK_CONTAINER(buttons), w->locationChoose);
    gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(buttons), w->locationChoose, TRUE);
    gtk_container_add(GTK_CONTAINER(buttons), w->locationCancel);
    gtk_container_add(GTK_CONTAINER(buttons), w->locationInstall);
    g_signal_connect(w->locationChoose, "clicked", G_CALLBACK(OnLocationChoose), w);
    g_signal_connect(w->locationCancel, "clicked", G_CALLBACK(OnLocationCancel), w);
    g_signal_connect(w->locationInstall, "clicked", G_CALLBACK(OnLocationInstall), w);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

GtkWidget* ProgressPage(Window* w) {
    GtkWidget* page = NewPage();
    w->notesFrame = gtk_frame_new(nullptr);
    gtk_widget_set_no_show_all(w->notesFrame, TRUE);
    gtk_box_pack_start(GTK_BOX(page), w->notesFrame, TRUE, TRUE, 0);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(page), spacer, TRUE, TRUE, 0);
    g_object_set_data(G_OBJECT(w->notesFrame), "spacer", spacer);
    w->progressText = NewLabel("progress-text", false);
    gtk_label_set_ellipsize(GTK_LABEL(w->progressText), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(page), w->progressText, FALSE, FALSE, 0);
    w->progressBar = gtk_progress_bar_new();
    gtk_widget_set_name(w->progressBar, "progress-bar");
    gtk_box_pack_start(GTK_BOX(page), w->progressBar, FALSE, FALSE, 0);
    GtkWidget* buttons = ButtonRow();
    w->progressButton = NewButton("progress-button");
    gtk_widget_set_can_default(w->progressButton, TRUE);
    g_signal_connect(w->progressButton, "clicked", G_CALLBACK(OnProgressButton), w);
    gtk_container_add(GTK_CONTAINER(buttons), w->progressButton);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

GtkWidget* MenuBar(Window* w, GtkAccelGroup* accelerators) {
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

bool WindowFrontEnd::OpenDisplay() {
    const char* wanted = std::getenv("TARNWICK_FRONT_END");
    if (wanted != nullptr && std::strcmp(wanted, "terminal") == 0) return false;
    return gtk_init_check(nullptr, nullptr) == TRUE;
}

WindowFrontEnd::WindowFrontEnd() : window_(new Window) {
    Window* w = window_.get();
    w->owner = this;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(w->window, "main-window");
    gtk_window_set_title(GTK_WINDOW(w->window), Title().c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), 620, 440);
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    const std::string icon = BundleIcon();
    if (icon.empty() || !gtk_window_set_icon_from_file(GTK_WINDOW(w->window), icon.c_str(), nullptr))
        gtk_window_set_icon_name(GTK_WINDOW(w->window), "system-software-update");
    g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), w);

    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accelerators);
    g_object_unref(accelerators);
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(body), MenuBar(w, accelerators), FALSE, FALSE, 0);
    w->stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(w->stack), IdlePage(w), "idle");
    gtk_stack_add_named(GTK_STACK(w->stack), LicencePage(w), "licence");
    gtk_stack_add_named(GTK_STACK(w->stack), LocationPage(w), "location");
    gtk_stack_add_named(GTK_STACK(w->stack), ProgressPage(w), "progress");
    gtk_box_pack_start(GTK_BOX(body), w->stack, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), body);
    gtk_widget_show_all(w->window);

    w->wakeSource = g_unix_fd_add(Platform::MainThread::WakeDescriptor(), G_IO_IN, &OnWake, w);
    w->quitTimer = g_timeout_add(kQuitCheckMilliseconds, &OnQuitCheck, w);
    OnQuitCheck(w);
}

WindowFrontEnd::~WindowFrontEnd() {
    Window* w = window_.get();
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    g_source_remove(w->quitTimer);
    g_source_remove(w->wakeSource);
    gtk_widget_destroy(w->window);
    while (gtk_events_pending()) gtk_main_iteration();
}

void* WindowFrontEnd::MainWindow() const { return window_->window; }

bool WindowFrontEnd::CanQuit() const { return window_->CanQuit(); }

void WindowFrontEnd::SetLinkOpener(std::function<void(const std::string&)> opener) { window_->opener = opener; }

bool WindowFrontEnd::OpenLink(const std::string& url) {
    if (!IsOpenableLink(url)) return false;
    if (window_->opener) {
        window_->opener(url);
        return true;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_->window), url.c_str(), GDK_CURRENT_TIME, &error)) {
        g_clear_error(&error);
        return false;
    }
    return true;
}

void WindowFrontEnd::RunMainLoop() {
    Window* w = window_.get();
    w->loop = g_main_loop_new(nullptr, FALSE);
    if (!w->stopAsked) g_main_loop_run(w->loop);
    w->stopAsked = false;
    g_main_loop_unref(w->loop);
    w->loop = nullptr;
    // The window goes before the quit-time clean-up, which may take a moment.
    gtk_widget_hide(w->window);
    while (gtk_events_pending()) gtk_main_iteration();
}

void WindowFrontEnd::Activate() {
    Window* w = window_.get();
    gtk_window_present(GTK_WINDOW(w->window));
    if (w->dialog != nullptr) gtk_window_present(GTK_WINDOW(w->dialog));
}

void WindowFrontEnd::EndQuestion(bool installing) {
    Window* w = window_.get();
    if (w->dialog != nullptr) {
        gtk_dialog_response(w->dialog, installing ? w->stopAnswer : w->quitAnswer);
        return;
    }
    if (w->licenceOpen) {
        FinishLicence(w, 2);
    } else if (w->locationOpen) {
        FinishLocation(w, false);
    } else if (w->progressOpen && w->waitingForOK) {
        OnProgressButton(nullptr, w);
    }
}

void WindowFrontEnd::DoErrorSheet(const MessageSheet& sheet) {
    Window* w = window_.get();
    OpenErrorSheet();
    ++w->openSheets;
    GtkWidget* dialog = NewDialog(w, Title());
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget* heading = NewLabel("message-heading", true);
    gtk_label_set_markup(GTK_LABEL(heading), ("<b>" + Escaped(sheet.heading) + "</b>").c_str());
    gtk_box_pack_start(GTK_BOX(area), heading, FALSE, FALSE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), kMessageListMaxHeight);
    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (const OpResult& result : *sheet.list) {
        if (result.message.empty()) continue;
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        gtk_widget_set_name(row, "message-row");
        const char* icon = "dialog-information";
        switch (KindOfCode(result.code)) {
            case MessageKind::Error:
                icon = "dialog-error";
                break;
            case MessageKind::Warning:
                icon = "dialog-warning";
                break;
            case MessageKind::Message:
                break;
        }
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DND);
        gtk_widget_set_name(image, icon);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
        GtkWidget* text = NewLabel("message-text", true);
        // A fixed wrap width, so that the height the list asks for is the height the text takes.
        gtk_label_set_width_chars(GTK_LABEL(text), kMessageChars);
        gtk_label_set_max_width_chars(GTK_LABEL(text), kMessageChars);
        gtk_label_set_markup(GTK_LABEL(text), MessageMarkup(result.message).c_str());
        g_signal_connect(text, "activate-link", G_CALLBACK(OnActivateLink), w);
        gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(rows), row, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(scroller), rows);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);

    const bool two = sheet.button2 != nullptr;
    if (two) AddDialogButton(dialog, "message-button2", StripAccelerator(sheet.button2), 2);
    GtkWidget* first = AddDialogButton(dialog, "message-button1", StripAccelerator(sheet.button1), 1);
    gtk_widget_set_can_default(first, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
    gtk_widget_grab_focus(first);
    // Escape and closing the dialog give a response of their own: they answer the second button.
    const int response = RunDialog(w, dialog, 1, two ? 2 : 1);
    --w->openSheets;
    CloseErrorSheet(response == 1 || !two ? 1 : 2);
}

void WindowFrontEnd::DoCDRequestDialog(const DiscRequest& request) {
    Window* w = window_.get();
    OpenCDRequest();
    GtkWidget* dialog = NewDialog(w, LocalizedFormat("{Installer}"));
    GtkWidget* text = NewLabel("disc-text", true);
    gtk_label_set_text(GTK_LABEL(text), LocalizedFormat("{PleaseInsertCD%s}", request.displayTitle).c_str());
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), text, FALSE, FALSE, 0);
    AddDialogButton(dialog, "disc-cancel", Button("{Cancel}"), GTK_RESPONSE_CANCEL);
    DiscSearch search{GTK_DIALOG(dialog), request.volumeName, request.requiredFile, std::string(), 0};
    search.timer = g_timeout_add(kDiscCheckMilliseconds, &OnDiscCheck, &search);
    const int response = RunDialog(w, dialog, GTK_RESPONSE_CANCEL, GTK_RESPONSE_CANCEL);
    if (search.timer != 0) g_source_remove(search.timer);
    CloseCDRequest(response == GTK_RESPONSE_OK ? search.root : std::string());
}

void WindowFrontEnd::DoPathSheet(const char* baseFolder, const char* productName, const char* appendedPath,
                                 uint64_t installationSize, InstallerPathCallback callback) {
    Window* w = window_.get();
    w->chosenFolder = baseFolder;
    w->appendedPath = appendedPath;
    w->locationCallback = callback;
    gtk_label_set_text(GTK_LABEL(w->locationText), LocalizedFormat("{MacOS_%sWillBeInstalledInto}", productName).c_str());
    gtk_label_set_text(GTK_LABEL(w->sizeLabel), LocalizedFormat("{MacOS_InstallationSize}").c_str());
    gtk_label_set_text(GTK_LABEL(w->sizeValue), FormatSize(installationSize, true).c_str());
    gtk_label_set_text(GTK_LABEL(w->freeLabel), LocalizedFormat("{MacOS_AvailableDiskSpace}").c_str());
    SetButton(w->locationCancel, Button("{Cancel}"));
    SetButton(w->locationInstall, Button("{Install}"));
    SetButton(w->locationChoose, Button("{SelectFolder}"));
    FillLocation(w);
    w->locationOpen = true;
    ++w->openSheets;
    w->ShowPage("location");
    gtk_widget_grab_default(w->locationInstall);
    gtk_widget_grab_focus(w->locationInstall);
}

void WindowFrontEnd::DoRtfSheet(const char* htmlPath, const char* button1, const char* button2,
                                InstallerButtonCallback callback, bool scrollToEnd) {
    Window* w = window_.get();
    if (w->licenceView == nullptr) {
        // Made on first use: a page view starts a process of its own, which the window need not
        // wait for when there is no licence.
        w->licenceView = NewPageView(w, "licence-view", true);
        gtk_container_add(GTK_CONTAINER(w->licenceFrame), w->licenceView);
        gtk_widget_show(w->licenceView);
    }
    w->licenceCallback = callback;
    gchar* uri = g_filename_to_uri(htmlPath, nullptr, nullptr);
    LoadPage(w->licenceView, uri != nullptr ? uri : "about:blank");
    g_free(uri);
    SetButton(w->licenceButton1, button1);
    SetButton(w->licenceButton2, button2);
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    w->scrollTimer = 0;
    if (scrollToEnd) {
        gtk_label_set_text(GTK_LABEL(w->licenceNote), LocalizedFormat("{ScrollToEnd}").c_str());
        gtk_widget_set_sensitive(w->licenceButton1, FALSE);
        w->scrollTimer = g_timeout_add(kScrollCheckMilliseconds, &OnScrollCheck, w);
    } else {
        gtk_label_set_text(GTK_LABEL(w->licenceNote), "");
        gtk_widget_set_sensitive(w->licenceButton1, TRUE);
    }
    w->licenceOpen = true;
    ++w->openSheets;
    w->ShowPage("licence");
}

void WindowFrontEnd::ProgressSheetShow(const char* htmlPath) {
    Window* w = window_.get();
    GtkWidget* spacer = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->notesFrame), "spacer"));
    if (htmlPath[0] != '\0') {
        if (w->notesView == nullptr) {
            w->notesView = NewPageView(w, "notes-view", false);
            gtk_container_add(GTK_CONTAINER(w->notesFrame), w->notesView);
            gtk_widget_show(w->notesView);
        }
        std::string path = URLEncode(ToNativePath(htmlPath));
        // The query starts at "?" and a fragment at "#": in the path they are part of a name.
        for (size_t at; (at = path.find_first_of("?#")) != std::string::npos;)
            path.replace(at, 1, path[at] == '?' ? "%3f" : "%23");
        LoadPage(w->notesView, "file://" + path + "?" + GetProductSymbolTable().Substitute("{ProductLocaleCode}"));
        gtk_widget_show(w->notesFrame);
        gtk_widget_hide(spacer);
    } else {
        gtk_widget_hide(w->notesFrame);
        gtk_widget_show(spacer);
    }
    w->bar = 0.0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->progressBar), 0.0);
    gtk_label_set_text(GTK_LABEL(w->progressText), LocalizedFormat("{PreparingToInstall}").c_str());
    SetButton(w->progressButton, Button("{Cancel}"));
    gtk_widget_set_sensitive(w->progressButton, TRUE);
    w->waitingForOK = false;
    w->okEvent = nullptr;
    w->progressOpen = true;
    ++w->openSheets;
    w->ShowPage("progress");
}

void WindowFrontEnd::ProgressSheetUpdateBar(float fraction) {
    Window* w = window_.get();
    if (fraction <= w->bar) return;
    w->bar = fraction > 1.0f ? 1.0 : fraction;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->progressBar), w->bar);
}

void WindowFrontEnd::ProgressSheetSetMessage(const char* text) {
    gtk_label_set_text(GTK_LABEL(window_->progressText), text);
}

void WindowFrontEnd::ProgressSheetWaitForOK(Tarnwick::REvent* event) {
    Window* w = window_.get();
    w->okEvent = event;
    w->waitingForOK = true;
    SetButton(w->progressButton, Button("{OK}"));
    gtk_widget_set_sensitive(w->progressButton, TRUE);
    gtk_widget_grab_default(w->progressButton);
    gtk_widget_grab_focus(w->progressButton);
}

void WindowFrontEnd::ProgressSheetDisableStop() { gtk_widget_set_sensitive(window_->progressButton, FALSE); }

void WindowFrontEnd::ProgressSheetHide() {
    Window* w = window_.get();
    if (!w->progressOpen) return;
    w->progressOpen = false;
    w->waitingForOK = false;
    w->EndSheet();
}
