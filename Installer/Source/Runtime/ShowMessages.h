// Showing messages to the user, or writing them to the unattended message log.
//
// Normally the list goes to the user interface's modal message sheet and the button the user pressed
// comes back. When the option "errors" names a file, the list is appended to that file instead and
// the default button is taken without asking anyone:
//
//     (empty line)
//     ====  Message Log Thu Dec 17 10:13:24 2026  ====
//     WARNING: the first message
//       ERROR: the second message
//     CLICKED: the default button's text
//
// every line ended by CR LF, the time as the C library's ctime gives it. A CR or LF inside a text is
// written as a blank, so that every message stays on its own line.
#pragma once

#include "Installer/Source/Runtime/OpResult.h"

// Shows the messages under the title with one button, or two when button2 is not null; returns the
// button chosen, 1 or 2. The texts are already localized. In the unattended case the default (1 or 2)
// is chosen; a default of 2 without a second button is 1. Without the log, a list of exactly one bare
// cancellation (code 4, no text) offered with one button returns 1 at once and shows nothing.
// Callable from any thread.
int ShowMessages(const MessageList& list, const char* title, const char* button1, const char* button2,
                 int defaultButton);

// ShowMessages with a list of that one result.
int ShowSingleMessage(const OpResult& result, const char* title, const char* button1, const char* button2,
                      int defaultButton);
