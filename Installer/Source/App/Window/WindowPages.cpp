// The window's pages (the licence, the install location, the progress): made with the window,
// filled by their sheets, answered by their buttons or by an interrupt.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "Installer/Source/App/Window/WindowParts.h"
#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Bridge/PathView.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/File/File.h"

using namespace WindowParts;

namespace {

// Pixels per level of the folder tree; FillLocation multiplies it by the row's depth.
const int kPathIndent = 20;
const int kPathIconSize = 20;
// Ten checks a second, and only while a licence sheet still waits for the reader to reach the end.
const guint kScrollCheckMilliseconds = 100;

// Whether the page has been shown to its end; a page with nothing to scroll has been.
const char kAtEndScript[] = "(function(){var e=document.scrollingElement||document.documentElement;"
                            "return e.scrollTop+window.innerHeight>=e.scrollHeight-2;})()";

// TRUE tells WebKit the signal has been handled, so it shows no menu of its own.
gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// The page's own load goes ahead; once it has loaded, every navigation (a link followed, a new
// window asked for) goes to the desktop instead and the page stays.
gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data)
{
    // FALSE leaves other decisions, such as how to treat a response, to WebKit's default handler.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    const bool loaded = g_object_get_data(G_OBJECT(view), "loaded") != nullptr;
    // Only a plain navigation gets through before the load is over. A request for a new window
    // goes to the desktop at any time.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !loaded) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    // A request without an address opens nothing, but it is still ignored below, so the page stays
    // in either case.
    if (uri != nullptr) static_cast<Window*>(data)->owner->OpenLink(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    // The mark is kept on the view itself, so the licence and the notes views share these handlers
    // without mixing their states. WebKit also reports FINISHED after a load that failed, so the
    // mark means that loading is over, not that it succeeded.
    if (event == WEBKIT_LOAD_FINISHED) g_object_set_data(G_OBJECT(view), "loaded", GINT_TO_POINTER(1));
}

// A page view for the licence or the release notes. Scripts in the page never run; the licence
// view lets the window itself ask how far the page was scrolled.
GtkWidget* NewPageView(Window* w, const char* name, bool windowScripts)
{
    WebKitSettings* settings = webkit_settings_new();
    // A page of text needs no graphics hardware, and a display without it would show nothing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The licence view needs JavaScript enabled, or the window's own script in OnScrollCheck could
    // not run. Turning off JavaScript markup drops the scripts that the page itself carries. The
    // notes view is never asked anything, so it gets no JavaScript at all.
    g_object_set(settings, "enable-javascript", windowScripts ? TRUE : FALSE, "enable-javascript-markup", FALSE,
                 "javascript-can-open-windows-automatically", FALSE, nullptr);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    // The view holds its own reference to the settings; this gives up the one from
    // webkit_settings_new.
    g_object_unref(settings);
    gtk_widget_set_name(view, name);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), w);
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), w);
    return view;
}

void LoadPage(GtkWidget* view, const std::string& uri)
{
    // The mark must go before the load starts. A view that is used again still carries it from the
    // page before, and OnDecidePolicy would then send the new page to the desktop, while
    // OnScrollCheck would measure a page that is not there yet.
    g_object_set_data(G_OBJECT(view), "loaded", nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
}

// ---- Licence

void LicenceAtEnd(Window* w)
{
    // The id is zeroed along with the removal, because the other methods take a non-zero
    // scrollTimer to mean a live source, and removing a source twice is an error in GLib.
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    w->scrollTimer = 0;
    gtk_label_set_text(GTK_LABEL(w->licenceNote), LocalizedFormat("{ConfirmAgreement}").c_str());
    gtk_widget_set_sensitive(w->licenceButton1, TRUE);
}

// Receives the answer to the script that OnScrollCheck started. It arrives later through the main
// loop, so the sheet may have been answered in the meantime.
void OnScrollChecked(GObject* source, GAsyncResult* result, gpointer data)
{
    Window* w = static_cast<Window*>(data);
    // Cleared before the result is looked at, so that a failed script does not stop the later
    // checks.
    w->scrollChecking = false;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    // A script that failed gives no value. The timer is still running and asks again at its next
    // tick.
    if (value == nullptr) return;
    const bool atEnd = jsc_value_to_boolean(value);
    g_object_unref(value);
    // An answer that comes after FinishLicence finds licenceOpen false and the timer gone, and
    // must not change the note or the button of a closed sheet.
    if (atEnd && w->licenceOpen && w->scrollTimer != 0) LicenceAtEnd(w);
}

// Timer callback that asks the page whether its end has been reached. The answer comes through
// OnScrollChecked, which calls LicenceAtEnd once it is true.
gboolean OnScrollCheck(gpointer data)
{
    Window* w = static_cast<Window*>(data);
    // Before the page has loaded the view is empty, and an empty view would count as read.
    if (w->scrollChecking || g_object_get_data(G_OBJECT(w->licenceView), "loaded") == nullptr) return G_SOURCE_CONTINUE;
    // One question at a time: if the page takes longer than 100 ms to answer, the ticks in between
    // do nothing instead of piling up scripts.
    w->scrollChecking = true;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->licenceView), kAtEndScript, -1, nullptr, nullptr, nullptr,
                                        &OnScrollChecked, w);
    // The timer never ends itself here. LicenceAtEnd, FinishLicence or the next DoRtfSheet removes
    // it by its id.
    return G_SOURCE_CONTINUE;
}

// The one way out of the licence sheet, for both buttons and for EndQuestion. The first answer
// counts: a later call finds licenceOpen false and returns, so the callback runs once for each
// sheet and openSheets goes down once.
void FinishLicence(Window* w, int button)
{
    if (!w->licenceOpen) return;
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    w->scrollTimer = 0;
    // Must be cleared before EndSheet, which returns to the idle page only when none of the three
    // sheets is marked open.
    w->licenceOpen = false;
    w->EndSheet();
    // Last, when the sheet is fully closed, so that a callback which opens the next sheet does not
    // have its state overwritten here.
    w->licenceCallback(button);
}

void OnLicenceButton1(GtkButton*, gpointer data) { FinishLicence(static_cast<Window*>(data), 1); }
void OnLicenceButton2(GtkButton*, gpointer data) { FinishLicence(static_cast<Window*>(data), 2); }

// ---- Install location

void FillLocation(Window* w)
{
    // The children come as a new list, so destroying the widgets does not disturb the walk. The
    // list itself is freed afterwards.
    GList* old = gtk_container_get_children(GTK_CONTAINER(w->pathRows));
    for (GList* item = old; item != nullptr; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(old);

    PathView view;
    view.SetPath(w->chosenFolder, w->appendedPath);
    const std::vector<PathView::PathItem>& items = view.Items();
    // The volume first, each folder below one step further right.
    for (size_t depth = 0; depth < items.size(); ++depth) {
        // The items are read from the back, as the volume is the last of them. With three items,
        // depths 0, 1 and 2 take indexes 2, 1 and 0 and get margins of 0, 20 and 40 pixels.
        const PathView::PathItem& item = items[items.size() - 1 - depth];
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_widget_set_name(row, item.isNew ? "path-row-new" : "path-row");
        gtk_widget_set_margin_start(row, static_cast<gint>(kPathIndent * depth));
        GtkWidget* icon = nullptr;
        // Only a folder that is already there can be asked for its icon. A failed query leaves
        // icon null, and the plain folder icon is used below.
        if (!item.isNew) {
            GFile* file = g_file_new_for_path(item.path.c_str());
            GFileInfo* info =
                g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
            // The icon belongs to info, but the image takes its own reference, so info can be
            // released right after.
            if (info != nullptr && g_file_info_get_icon(info) != nullptr)
                icon = gtk_image_new_from_gicon(g_file_info_get_icon(info), GTK_ICON_SIZE_LARGE_TOOLBAR);
            if (info != nullptr) g_object_unref(info);
            g_object_unref(file);
        }
        // The folders the install will make carry the new-folder mark.
        if (icon == nullptr)
            icon = gtk_image_new_from_icon_name(item.isNew ? "folder-new" : "folder", GTK_ICON_SIZE_LARGE_TOOLBAR);
        // An explicit pixel size overrides the named size given above, so the icons from both
        // sources come out equally large.
        gtk_image_set_pixel_size(GTK_IMAGE(icon), kPathIconSize);
        gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
        GtkWidget* name = gtk_label_new(item.name.c_str());
        gtk_widget_set_tooltip_text(row, item.path.c_str());
        gtk_box_pack_start(GTK_BOX(row), name, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(w->pathRows), row, FALSE, FALSE, 0);
    }
    // New GTK 3 widgets start hidden, so the rows made above would not appear without this.
    gtk_widget_show_all(w->pathRows);
    // Measured at the chosen folder without the appended path, so the figure changes only when
    // another folder is chosen.
    gtk_label_set_text(GTK_LABEL(w->freeValue),
                       FormatSize(Tarnwick::File::GetFreeSpace(w->chosenFolder.c_str()), true).c_str());
}

// The one way out of the location sheet. As in FinishLicence, the flag falls first, then the sheet
// ends, and the callback comes last; a second answer does nothing.
void FinishLocation(Window* w, bool install)
{
    if (!w->locationOpen) return;
    w->locationOpen = false;
    w->EndSheet();
    if (install) {
        // The callback gets a pointer into this local string, so it must copy the path if it needs
        // it after it returns.
        const std::string path = InstallerFrontEnd::InstallPath(w->chosenFolder, w->appendedPath);
        w->locationCallback(path.c_str());
    } else {
        // A null path tells the callback that the user cancelled.
        w->locationCallback(nullptr);
    }
}

void OnLocationInstall(GtkButton*, gpointer data) { FinishLocation(static_cast<Window*>(data), true); }
void OnLocationCancel(GtkButton*, gpointer data) { FinishLocation(static_cast<Window*>(data), false); }

void OnLocationChoose(GtkButton*, gpointer data)
{
    Window* w = static_cast<Window*>(data);
    const std::string choose = Button("{Choose}");
    // The same localized word serves as the dialog's title and as its accept button.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(choose.c_str(), GTK_WINDOW(w->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    choose.c_str(), Button("{Cancel}").c_str());
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), w->chosenFolder.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // This runs a nested main loop until the dialog is answered. Other events are handled
    // meanwhile, so an interrupt can close the location sheet underneath; that is why locationOpen
    // is tested again below.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // The name is a new string that has to be freed; g_free accepts null, so one call covers
        // both cases.
        gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (folder != nullptr && w->locationOpen) {
            w->chosenFolder = folder;
            // Rebuilds the rows and the free space for the new folder. The installation size does
            // not depend on the folder and stays.
            FillLocation(w);
        }
        g_free(folder);
    }
    g_object_unref(chooser);
}

// ---- Progress

void OnProgressButton(GtkButton*, gpointer data)
{
    // One button plays two parts. Until ProgressSheetWaitForOK it cancels the engine's work; after
    // that it confirms the end. The sheet is not closed here in either case: that is left to
    // ProgressSheetHide.
    Window* w = static_cast<Window*>(data);
    if (!w->waitingForOK) {
        GetInstallerEngine().Cancel();
        return;
    }
    // waitingForOK stays true after the first press, so a second press neither cancels nor signals
    // again: it finds okEvent null. The pointer is cleared before the signal, and the window does
    // not touch the event after it.
    if (w->okEvent != nullptr) {
        Tarnwick::REvent* event = w->okEvent;
        w->okEvent = nullptr;
        Tarnwick::REvent::Signal(event);
    }
}

GtkWidget* ButtonRow()
{
    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(row), 6);
    return row;
}

GtkWidget* NewPage()
{
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(page), kBorder);
    return page;
}

}  // namespace

namespace WindowParts {

// Shown whenever no sheet is open. The title label starts with the fallback, and Window::ShowPage
// replaces it each time a page is shown.
GtkWidget* IdlePage(Window* w)
{
    GtkWidget* page = NewPage();
    gtk_widget_set_valign(page, GTK_ALIGN_CENTER);
    GtkWidget* icon = nullptr;
    const std::string file = BundleIcon();
    // An empty file name or a picture that cannot be read both give null, and the themed icon then
    // takes its place at the same 96 pixels.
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

GtkWidget* LicencePage(Window* w)
{
    GtkWidget* page = NewPage();
    // The frame stays empty until DoRtfSheet first needs the page view and puts it here.
    w->licenceFrame = gtk_frame_new(nullptr);
    gtk_box_pack_start(GTK_BOX(page), w->licenceFrame, TRUE, TRUE, 0);
    w->licenceNote = NewLabel("licence-note", true);
    gtk_box_pack_start(GTK_BOX(page), w->licenceNote, FALSE, FALSE, 0);
    GtkWidget* buttons = ButtonRow();
    w->licenceButton2 = NewButton("licence-button2");
    w->licenceButton1 = NewButton("licence-button1");
    g_signal_connect(w->licenceButton1, "clicked", G_CALLBACK(OnLicenceButton1), w);
    g_signal_connect(w->licenceButton2, "clicked", G_CALLBACK(OnLicenceButton2), w);
    // Button 2 goes in first, which puts button 1 last in the row. The numbers passed to the
    // callback follow the buttons' names, not their places.
    gtk_container_add(GTK_CONTAINER(buttons), w->licenceButton2);
    gtk_container_add(GTK_CONTAINER(buttons), w->licenceButton1);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

// Builds the widgets only. Their texts, the path rows and the button titles are set by DoPathSheet
// each time the sheet opens.
GtkWidget* LocationPage(Window* w)
{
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
    // Without this, gtk_widget_grab_default in DoPathSheet could not make it the button that Enter
    // presses.
    gtk_widget_set_can_default(w->locationInstall, TRUE);
    gtk_container_add(GTK_CONTAINER(buttons), w->locationChoose);
    // A secondary child stands at the opposite end of the row, apart from Cancel and Install.
    gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(buttons), w->locationChoose, TRUE);
    gtk_container_add(GTK_CONTAINER(buttons), w->locationCancel);
    gtk_container_add(GTK_CONTAINER(buttons), w->locationInstall);
    g_signal_connect(w->locationChoose, "clicked", G_CALLBACK(OnLocationChoose), w);
    g_signal_connect(w->locationCancel, "clicked", G_CALLBACK(OnLocationCancel), w);
    g_signal_connect(w->locationInstall, "clicked", G_CALLBACK(OnLocationInstall), w);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);
    return page;
}

GtkWidget* ProgressPage(Window* w)
{
    GtkWidget* page = NewPage();
    w->notesFrame = gtk_frame_new(nullptr);
    // Keeps a show_all on the window from revealing an empty frame; ProgressSheetShow shows it
    // explicitly when there are notes.
    gtk_widget_set_no_show_all(w->notesFrame, TRUE);
    gtk_box_pack_start(GTK_BOX(page), w->notesFrame, TRUE, TRUE, 0);
    // Takes up the free height when the notes are hidden, so the text and the bar stay at the
    // bottom of the page. It is stored on the frame because ProgressSheetShow shows one of the two
    // and hides the other.
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(page), spacer, TRUE, TRUE, 0);
    g_object_set_data(G_OBJECT(w->notesFrame), "spacer", spacer);
    w->progressText = NewLabel("progress-text", false);
    // A long message is cut with an ellipsis instead of forcing the window wider.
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

}  // namespace WindowParts

// Answers the question now open as if the user had declined it, or had pressed OK on a finished
// install. Progress that is still running is not a question, so nothing happens to it here.
void WindowFrontEnd::EndQuestion(bool installing)
{
    Window* w = window_.get();
    // A modal dialog stands in front of the pages, so it is answered first and alone. The flag
    // picks which of its two prepared answers is given.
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

// Opens the location sheet and returns at once; the answer reaches the callback later through
// FinishLocation.
void WindowFrontEnd::DoPathSheet(const char* baseFolder, const char* productName, const char* appendedPath,
                                 uint64_t installationSize, InstallerPathCallback callback)
{
    Window* w = window_.get();
    // Both paths are copied into the window, as the caller's strings need not outlive this call.
    // They must be set before FillLocation, which reads them.
    w->chosenFolder = baseFolder;
    w->appendedPath = appendedPath;
    w->locationCallback = callback;
    gtk_label_set_text(GTK_LABEL(w->locationText),
                       LocalizedFormat("{MacOS_%sWillBeInstalledInto}", productName).c_str());
    gtk_label_set_text(GTK_LABEL(w->sizeLabel), LocalizedFormat("{MacOS_InstallationSize}").c_str());
    gtk_label_set_text(GTK_LABEL(w->sizeValue), FormatSize(installationSize, true).c_str());
    gtk_label_set_text(GTK_LABEL(w->freeLabel), LocalizedFormat("{MacOS_AvailableDiskSpace}").c_str());
    SetButton(w->locationCancel, Button("{Cancel}"));
    SetButton(w->locationInstall, Button("{Install}"));
    SetButton(w->locationChoose, Button("{SelectFolder}"));
    FillLocation(w);
    w->locationOpen = true;
    // Balanced by the decrement in EndSheet. CanQuit is false while the count is above zero.
    ++w->openSheets;
    w->ShowPage("location");
    gtk_widget_grab_default(w->locationInstall);
    gtk_widget_grab_focus(w->locationInstall);
}

// Opens the licence sheet and returns at once; FinishLicence later calls the callback with 1 or 2.
void WindowFrontEnd::DoRtfSheet(const char* htmlPath, const char* button1, const char* button2,
                                InstallerButtonCallback callback, bool scrollToEnd)
{
    Window* w = window_.get();
    if (w->licenceView == nullptr) {
        // Made on first use: a page view starts a process of its own, which the window need not
        // wait for when there is no licence.
        w->licenceView = NewPageView(w, "licence-view", true);
        gtk_container_add(GTK_CONTAINER(w->licenceFrame), w->licenceView);
        gtk_widget_show(w->licenceView);
    }
    w->licenceCallback = callback;
    // The conversion gives null for a path that is not absolute; an empty page is loaded then.
    gchar* uri = g_filename_to_uri(htmlPath, nullptr, nullptr);
    LoadPage(w->licenceView, uri != nullptr ? uri : "about:blank");
    g_free(uri);
    SetButton(w->licenceButton1, button1);
    SetButton(w->licenceButton2, button2);
    // A timer left from an earlier licence would otherwise keep running beside the new one with
    // its id lost.
    if (w->scrollTimer != 0) g_source_remove(w->scrollTimer);
    w->scrollTimer = 0;
    if (scrollToEnd) {
        gtk_label_set_text(GTK_LABEL(w->licenceNote), LocalizedFormat("{ScrollToEnd}").c_str());
        // Only button 1 has to wait until LicenceAtEnd enables it; button 2 can be pressed from
        // the start.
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

void WindowFrontEnd::ProgressSheetShow(const char* htmlPath)
{
    Window* w = window_.get();
    GtkWidget* spacer = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->notesFrame), "spacer"));
    // An empty path means there are no release notes, and the spacer takes the place of their
    // frame.
    if (htmlPath[0] != '\0') {
        if (w->notesView == nullptr) {
            w->notesView = NewPageView(w, "notes-view", false);
            gtk_container_add(GTK_CONTAINER(w->notesFrame), w->notesView);
            gtk_widget_show(w->notesView);
        }
        // Each pass of the loop replaces one character, and the replacements contain neither "?"
        // nor "#", so it ends. If "/a?b#c" is left after encoding, it becomes "/a%3fb#c" and then
        // "/a%3fb%23c". The only real "?" is the one added below, before the locale code.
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
    // The stored value must go back to zero with the visible bar, or ProgressSheetUpdateBar would
    // ignore a second install until it passed the first.
    w->bar = 0.0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->progressBar), 0.0);
    gtk_label_set_text(GTK_LABEL(w->progressText), LocalizedFormat("{PreparingToInstall}").c_str());
    SetButton(w->progressButton, Button("{Cancel}"));
    gtk_widget_set_sensitive(w->progressButton, TRUE);
    // Puts the button back into its cancelling part and forgets the event of an earlier run.
    w->waitingForOK = false;
    w->okEvent = nullptr;
    w->progressOpen = true;
    ++w->openSheets;
    w->ShowPage("progress");
}

void WindowFrontEnd::ProgressSheetUpdateBar(float fraction)
{
    Window* w = window_.get();
    // The bar only moves forward: after 0.4, a report of 0.3 is dropped. A report of 1.7 is stored
    // as 1.0, and from then on nothing changes until the next ProgressSheetShow.
    if (fraction <= w->bar) return;
    w->bar = fraction > 1.0f ? 1.0 : fraction;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->progressBar), w->bar);
}

void WindowFrontEnd::ProgressSheetSetMessage(const char* text)
{
    gtk_label_set_text(GTK_LABEL(window_->progressText), text);
}

// Turns Cancel into OK and returns without waiting. Whoever waits on the event is released by
// OnProgressButton, so the event must stay alive until then.
void WindowFrontEnd::ProgressSheetWaitForOK(Tarnwick::REvent* event)
{
    Window* w = window_.get();
    w->okEvent = event;
    w->waitingForOK = true;
    SetButton(w->progressButton, Button("{OK}"));
    // Needed because ProgressSheetDisableStop may have greyed the button out, and the user could
    // then never confirm.
    gtk_widget_set_sensitive(w->progressButton, TRUE);
    gtk_widget_grab_default(w->progressButton);
    gtk_widget_grab_focus(w->progressButton);
}

// Lasts until ProgressSheetWaitForOK or the next ProgressSheetShow enables the button again.
void WindowFrontEnd::ProgressSheetDisableStop() { gtk_widget_set_sensitive(window_->progressButton, FALSE); }

void WindowFrontEnd::ProgressSheetHide()
{
    Window* w = window_.get();
    // Hiding a sheet that is not open must not reach EndSheet, or openSheets would fall below the
    // number of sheets really open.
    if (!w->progressOpen) return;
    w->progressOpen = false;
    w->waitingForOK = false;
    w->EndSheet();
}
