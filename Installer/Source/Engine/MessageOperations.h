// The elements that carry a text and do nothing else: flunk stops the script with an error when the
// script is checked, warn adds a warning the user may cancel on, log writes a line to the HTML
// install log, and progress shows its text on the progress sheet while the install runs.
//
// flunk, warn and log give their result in the validate phase, right after the script is loaded;
// progress acts in the execute phase. Inside an if block whose branch is not taken they are never
// made, so they report nothing.
#pragma once

#include <memory>
#include <string>

#include "Installer/Source/Engine/Operation.h"

// The base of flunk, warn and log; the three share one attribute table whose message setter is
// virtual, so each class decides the code its text carries.
class MessageOp : public Operation {
public:
    OpResult Validate() override;  // a copy of result
    OpResult Execute() override;   // success

    // Stores the expanded text with the class's code.
    virtual OpResult SetMessage(const char* text) = 0;

    // Code 0 and no text until a message is set: such an element reports nothing.
    OpResult result;

protected:
    MessageOp() = default;
    OpResult Store(int32_t code, const char* text);
};

// flunk: an error (3).
class Flunk : public MessageOp {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult SetMessage(const char* text) override;
};

// warn: a warning (2).
class Warn : public MessageOp {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult SetMessage(const char* text) override;
};

// log: information (1), which only the HTML install log shows.
class LogMessage : public MessageOp {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult SetMessage(const char* text) override;
};

// progress: the text goes to the progress sheet when the execute phase reaches it.
class ProgressMessage : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);
    OpResult Validate() override;
    OpResult Execute() override;

    std::string message;
};
