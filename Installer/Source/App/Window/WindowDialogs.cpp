// The window's modal dialogs: the message list and the disc request.
#include <atomic>
#include <string>
#include <thread>

#include "Installer/Source/App/Window/WindowParts.h"
#include "Installer/Source/Bridge/Accelerator.h"
#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/FindCD.h"
#include "Installer/Source/Bridge/PathView.h"
#include "Installer/Source/Runtime/InstallerStrings.h"

using namespace WindowParts;

namespace {

// In pixels. The list is as tall as its rows need up to this height, and scrolls beyond it.
const int kMessageListMaxHeight = 350;
const int kMessageChars = 56;
// The first look for the disc comes one interval after the timer is set up, not at once.
const guint kDiscCheckMilliseconds = 500;

// Ejects the optical discs on a thread of its own: an eject can take seconds, and the window must
// keep answering meanwhile. One eject at a time.
void EjectWrongDiscs()
{
    // Shared by all calls. The exchange sets the flag and returns its old value in one step, so
    // only the caller that finds it false starts a thread. An eject that takes three seconds spans
    // about six disc checks, and none of them starts a second one.
    static std::atomic<bool> ejecting{false};
    if (ejecting.exchange(true)) return;
    // Nothing joins this thread. It uses the static flag and no dialog state, so the disc request
    // may close while an eject is still going on.
    std::thread([] {
        EjectAllOpticalVolumes();
        ejecting = false;
    }).detach();
}

// The window pointer is the one DoErrorSheet gives when it connects the signal. Whether the link
// was handed on is not reported back to the person.
gboolean OnActivateLink(GtkLabel*, gchar* uri, gpointer data)
{
    static_cast<Window*>(data)->owner->OpenLink(uri);
    // Handled here in every case, so that the toolkit never opens a refused address itself.
    return TRUE;
}

// ---- Disc request

struct DiscSearch {
    // The search lives on the stack of DoCDRequestDialog, and the timer callback holds a pointer
    // to it. It is valid only until that function returns.
    GtkDialog* dialog;
    std::string volumeName;
    std::string requiredFile;
    // Empty until a check finds the disc; afterwards the value handed to CloseCDRequest.
    std::string root;
    // The id of the running timer source, or 0 once the timer has ended itself.
    guint timer;
};

// Runs on the main thread, inside the nested loop of gtk_dialog_run. Each tick either keeps the
// timer going or ends both the timer and the dialog.
gboolean OnDiscCheck(gpointer data)
{
    DiscSearch* search = static_cast<DiscSearch*>(data);
    search->root = InstallerFindCD(search->volumeName.c_str(), search->requiredFile.c_str());
    if (search->root.empty()) {
        // A disc in the drive that is not the one asked for comes out, so that it can be swapped.
        EjectWrongDiscs();
        return G_SOURCE_CONTINUE;
    }
    // Returning G_SOURCE_REMOVE destroys the source, so its id must not be removed again. The zero
    // tells DoCDRequestDialog that there is nothing left to remove.
    search->timer = 0;
    gtk_dialog_response(search->dialog, GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

// The dialog comes back filled with nothing and not yet shown. The caller adds the content and
// buttons, and RunDialog shows it and destroys it.
GtkWidget* NewDialog(Window* w, const std::string& title)
{
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->window));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    // The -1 leaves the height to the content.
    gtk_window_set_default_size(GTK_WINDOW(dialog), 440, -1);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), kBorder);
    gtk_box_set_spacing(GTK_BOX(area), 12);
    return dialog;
}

// The toolkit turns a click on the button into the given response, which ends gtk_dialog_run.
// Buttons stand in the order they are added.
GtkWidget* AddDialogButton(GtkWidget* dialog, const char* name, const std::string& title, int response)
{
    GtkWidget* button = NewButton(name);
    SetButton(button, title);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
    return button;
}

// Runs the dialog modally, remembering it for an interrupt; returns its response.
int RunDialog(Window* w, GtkWidget* dialog, int stopAnswer, int quitAnswer)
{
    // A task or event served by the nested loop can open a second dialog over this one. The outer
    // dialog and its two answers are kept here and put back afterwards, so an interrupt is applied
    // to the innermost dialog.
    GtkDialog* outer = w->dialog;
    const int outerStop = w->stopAnswer;
    const int outerQuit = w->quitAnswer;
    w->dialog = GTK_DIALOG(dialog);
    w->stopAnswer = stopAnswer;
    w->quitAnswer = quitAnswer;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Put back before the dialog is destroyed, so that the window never refers to a dead widget.
    w->dialog = outer;
    w->stopAnswer = outerStop;
    w->quitAnswer = outerQuit;
    gtk_widget_destroy(dialog);
    return response;
}

}  // namespace

// Copies the plain text before each link, then the link, then the rest. With one link at 4 of
// length 10, characters 0 to 3 are plain, 4 to 13 become the link and the tail starts at 14. The
// links must come in ascending order without overlap, or the subtraction would wrap.
std::string MessageMarkup(const std::string& text)
{
    std::string out;
    size_t at = 0;
    for (const DetectedLink& link : DetectURLs(text)) {
        out += Escaped(text.substr(at, link.start - at));
        // The address and the visible text are escaped separately, since the detected address can
        // differ from the text it was found in.
        out += "<a href=\"" + Escaped(link.url) + "\">" + Escaped(text.substr(link.start, link.length)) + "</a>";
        at = link.start + link.length;
    }
    return out + Escaped(text.substr(at));
}

void WindowFrontEnd::DoErrorSheet(const MessageSheet& sheet)
{
    Window* w = window_.get();
    OpenErrorSheet();
    ++w->openSheets;
    GtkWidget* dialog = NewDialog(w, Title());
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget* heading = NewLabel("message-heading", true);
    // The heading is parsed as markup, so a bare "&" or "<" in it would otherwise spoil the whole
    // label.
    gtk_label_set_markup(GTK_LABEL(heading), ("<b>" + Escaped(sheet.heading) + "</b>").c_str());
    gtk_box_pack_start(GTK_BOX(area), heading, FALSE, FALSE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // Without this a scrolled window asks for little more than its minimum height, and even a
    // short list would have to be scrolled.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), kMessageListMaxHeight);
    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (const OpResult& result : *sheet.list) {
        // A result without text gets no row, though it stays in the list.
        if (result.message.empty()) continue;
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        gtk_widget_set_name(row, "message-row");
        const char* icon = "dialog-information";
        switch (KindOfCode(result.code)) {
        case MessageKind::Error: icon = "dialog-error"; break;
        case MessageKind::Warning: icon = "dialog-warning"; break;
        case MessageKind::Message: break;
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
    // Added before the first button, so it stands ahead of it in the row.
    if (two) AddDialogButton(dialog, "message-button2", StripAccelerator(sheet.button2), 2);
    GtkWidget* first = AddDialogButton(dialog, "message-button1", StripAccelerator(sheet.button1), 1);
    // A widget must be allowed to be the default before the dialog can make it so. Return then
    // answers 1.
    gtk_widget_set_can_default(first, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
    gtk_widget_grab_focus(first);
    // Escape and closing the dialog give a response of their own: they answer the second button.
    const int response = RunDialog(w, dialog, 1, two ? 2 : 1);
    --w->openSheets;
    // Closing the dialog gives a negative response: with two buttons that becomes 2, with one it
    // becomes 1. The sheet is counted as closed before the answer is passed on.
    CloseErrorSheet(response == 1 || !two ? 1 : 2);
}

// The request ends in one of two ways: the timer finds the disc and answers OK, or the person or
// an interrupt cancels. There is no button to confirm that a disc was inserted.
void WindowFrontEnd::DoCDRequestDialog(const DiscRequest& request)
{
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
    // Still set when the dialog ended without the disc being found. Left running, the timer would
    // write to a search that is gone from the stack.
    if (search.timer != 0) g_source_remove(search.timer);
    // An empty root reports the cancel.
    CloseCDRequest(response == GTK_RESPONSE_OK ? search.root : std::string());
}
