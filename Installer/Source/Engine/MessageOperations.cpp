/*
 * Turns a message attribute into a result for the validate phase or a text for the progress sheet.
 * For three of the elements the outcome is settled while attributes are bound: SetMessage keeps
 * the expanded text with its class's code, and Validate later hands that to the engine, which
 * stops, lists or logs by code. The progress element keeps plain text instead and acts only in
 * Execute.
 */
#include "Installer/Source/Engine/MessageOperations.h"

#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Runtime/ProgressRange.h"

namespace {

const AttributeParser<MessageOp>& MessageTable()
{
    static const AttributeParser<MessageOp>::Entry entries[] = {
        {"message", [](MessageOp& o, const char* v) { return o.SetMessage(v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<MessageOp> table(entries);
    return table;
}

}  // namespace

OpResult MessageOp::Store(int32_t code, const char* text)
{
    // Success here says only that the attribute was accepted. The element's own code waits in
    // result, so a flunk fails in the validate phase and not while its attributes are bound.
    result = OpResult(code, ExpandAttribute(text));
    return OpResult();
}

// The engine folds the returned copy, so lowering an error inside a non-fatal block leaves the
// stored result as it was.
OpResult MessageOp::Validate() { return result; }

OpResult MessageOp::Execute() { return OpResult(); }

OpResult Flunk::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<Flunk>(out, attributes, MessageTable());
}

OpResult Flunk::SetMessage(const char* text) { return Store(kResultError, text); }

OpResult Warn::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<Warn>(out, attributes, MessageTable());
}

OpResult Warn::SetMessage(const char* text) { return Store(kResultWarning, text); }

OpResult LogMessage::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<LogMessage>(out, attributes, MessageTable());
}

OpResult LogMessage::SetMessage(const char* text) { return Store(kResultInformation, text); }

OpResult ProgressMessage::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    static const AttributeParser<ProgressMessage>::Entry entries[] = {
        {"message", [](ProgressMessage& o, const char* v) { return StoreText(o.message, v); }},
        {nullptr, nullptr},
    };
    static const AttributeParser<ProgressMessage> table(entries);
    return CreateBoundOperation<ProgressMessage>(out, attributes, table);
}

OpResult ProgressMessage::Validate() { return OpResult(); }

OpResult ProgressMessage::Execute()
{
    ProgressSetMessage(message);
    return OpResult();
}
