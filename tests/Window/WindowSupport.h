// Helpers for tests of the window: the display, widgets found by name, clicks and keys sent as the
// display server would send them, and the toolkit's loop run until something holds.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace WindowTest {

// Opens the display once; false without one.
bool HaveDisplay();

// The widget of that name in any of the application's windows, menus included (the first one
// found), or null.
GtkWidget* Find(const char* name);

// Runs the toolkit's loop (which serves the main thread's queue) until the predicate holds, for at
// most about the milliseconds. Returns the predicate's last answer.
template <typename Predicate>
bool PumpUntil(Predicate predicate, int milliseconds = 10000)
{
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(milliseconds) * 1000;
    while (!predicate()) {
        if (g_get_monotonic_time() > end) return predicate();
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

// Runs the loop for about the milliseconds.
void Pump(int milliseconds);

// Whether the named widget is on screen with a size.
bool Shown(const char* name);

// Waits until the named widget is shown on screen and returns it (null when it never is).
GtkWidget* WaitFor(const char* name, int milliseconds = 10000);

// The pointer moved to the middle of the widget and the first mouse button pressed and released
// there, through the display server's test extension.
void Click(GtkWidget* widget);

// A key pressed and released with the pointer over the widget, through the display server.
void PressKey(GtkWidget* widget, guint keyval);

// The text of a label.
std::string LabelText(const char* name);

// With TARNWICK_SCREENSHOTS naming a folder, a picture of the screen there as <name>.png, once the
// screen had a moment to draw.
void Screenshot(const char* name);

// Runs the action inside the loop as soon as the predicate holds (checked every 20 ms), also from
// within a modal dialog's own loop.
void When(std::function<bool()> predicate, std::function<void()> action);

}  // namespace WindowTest
