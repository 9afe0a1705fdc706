// What the files of the window front end share: the window's state, its border and fallback title,
// the small makers of its widgets, and its pages (WindowFrontEnd.cpp makes the window, WindowPages.cpp
// the pages and their sheets, WindowDialogs.cpp the modal dialogs).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "Installer/Source/App/Controller.h"
#include "Installer/Source/App/Window/WindowFrontEnd.h"
#include "Source/System/Thread/Thread.h"

namespace WindowParts {

const int kBorder = 18;
// The title before the product data names the product.
const char kFallbackTitle[] = "Tarnwick Updater";

// A button's title: the localized text of the symbol without its accelerator mark.
std::string Button(const char* symbol);
// The window's title: the product's, or the fallback before the product data names it.
std::string Title();
// The text with markup characters escaped.
std::string Escaped(const std::string& text);
GtkWidget* NewLabel(const char* name, bool wrap);
GtkWidget* NewButton(const char* name);
void SetButton(GtkWidget* button, const std::string& title);
// The bundle's own icon, when the program runs from its bundle.
std::string BundleIcon();

}  // namespace WindowParts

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

    void ShowPage(const char* name)
    {
        gtk_window_set_title(GTK_WINDOW(window), WindowParts::Title().c_str());
        gtk_label_set_text(GTK_LABEL(idleTitle), WindowParts::Title().c_str());
        gtk_stack_set_visible_child_name(GTK_STACK(stack), name);
    }

    void EndSheet()
    {
        --openSheets;
        if (!licenceOpen && !locationOpen && !progressOpen) ShowPage("idle");
    }

    bool CanQuit() const { return InstallerCanQuit() && openSheets == 0; }
};

namespace WindowParts {

using Window = WindowFrontEnd::Window;

// The window's pages, made once with the window.
GtkWidget* IdlePage(Window* w);
GtkWidget* LicencePage(Window* w);
GtkWidget* LocationPage(Window* w);
GtkWidget* ProgressPage(Window* w);

}  // namespace WindowParts
