#include "Installer/Source/Engine/Conditions.h"

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Runtime/InstallerGameHooks.h"
#include "Installer/Source/Runtime/InstallerPlatform.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/Time/Time.h"
#include "Source/System/Using/Using.h"

// The sets copy their names with the memory module, so it must shut down after them.
Conditions::Conditions() : moduleName_("Conditions")
{
    Tarnwick::Using::AddRef(moduleName_);
    Tarnwick::Using::AddDependency(moduleName_, "Tarnwick::Memory");
}

Conditions::~Conditions()
{
    system_.clear();
    flow_.clear();
    Tarnwick::Using::Release(moduleName_);
}

bool Conditions::IsSet(const std::string& name) const
{
    const Tarnwick::SharedString key = Tarnwick::SharedString::CreateReference(name.c_str());
    return system_.count(key) != 0 || flow_.count(key) != 0;
}

void Conditions::SetCondition(Set& set, const std::string& name, bool on)
{
    const Tarnwick::SharedString key = Tarnwick::SharedString::CreateReference(name.c_str());
    if (on) {
        if (set.count(key) == 0) set.insert(Tarnwick::SharedString::CreateCopy(name.c_str()));
    } else {
        set.erase(key);
    }
}

void Conditions::SetSystemCondition(const std::string& name, bool on) { SetCondition(system_, name, on); }

void Conditions::SetFlowCondition(const std::string& name, bool on) { SetCondition(flow_, name, on); }

void Conditions::ClearFlowConditions() { flow_.clear(); }

bool Conditions::HasEnoughMemory(uint64_t bytes, uint32_t suggestedMegabytes)
{
    if (bytes >= (uint64_t(1) << 52)) return true;
    return static_cast<uint32_t>(bytes / 1048576) >= suggestedMegabytes;
}

bool Conditions::HasEnoughProcessor(uint64_t hertz, uint32_t suggestedMegahertz)
{
    if (hertz == 0) return true;
    // Rated frequencies fall a little short of the round figure a product asks for.
    const uint64_t megahertz = (hertz + 20000000) / 1000000;
    return megahertz > UINT32_MAX || static_cast<uint32_t>(megahertz) >= suggestedMegahertz;
}

void Conditions::SetSystemConditions()
{
    SetSystemCondition("MacOS", true);
    if (InstallerIsAdmin()) SetSystemCondition("IsAdmin", true);
    if (InstallerIsSupportedOS()) SetSystemCondition("SupportedOS", true);

    const ProductSymbolTable& product = GetProductSymbolTable();
    // A suggestion the product data lacks expands to nothing, reads as 0, and every machine meets it.
    uint32_t memory = static_cast<uint32_t>(AttributeNumber(product.Substitute("{MacOS_SuggestedRAM}")));
    if (memory == 0) memory = static_cast<uint32_t>(AttributeNumber(product.Substitute("{SuggestedRAM}")));
    if (HasEnoughMemory(Tarnwick::System::GetPhysicalMemory(), memory)) SetSystemCondition("EnoughRAM", true);

    const uint32_t speed = static_cast<uint32_t>(AttributeNumber(product.Substitute("{Intel_SuggestedMHz}")));
    if (HasEnoughProcessor(Tarnwick::System::GetCpuFrequency(), speed)) SetSystemCondition("EnoughCPU", true);

    GamePatchHook();
}

Conditions& GetConditions()
{
    static Conditions conditions;
    return conditions;
}

// ---- ConditionStack

namespace {

// What each attribute of if does to the truth value b, with the attribute's value a condition name
// as written. Once b decides the outcome the condition is not looked up.
OpResult OrTrue(bool& b, const char* name)
{
    b = b || GetConditions().IsSet(name);
    return OpResult();
}

OpResult OrFalse(bool& b, const char* name)
{
    b = b || !GetConditions().IsSet(name);
    return OpResult();
}

OpResult AndTrue(bool& b, const char* name)
{
    b = b && GetConditions().IsSet(name);
    return OpResult();
}

OpResult AndFalse(bool& b, const char* name)
{
    b = b && !GetConditions().IsSet(name);
    return OpResult();
}

using IfAttributes = AttributeParser<bool>;

// The numbered forms let one start tag carry several tests of the same kind.
#define TARNWICK_NUMBERED(prefix, handler)                                                                             \
    {prefix "1", handler}, {prefix "2", handler}, {prefix "3", handler}, {prefix "4", handler}, {prefix "5", handler}, \
        {prefix "6", handler}, {prefix "7", handler}, {prefix "8", handler},                                           \
    {                                                                                                                  \
        prefix "9", handler                                                                                            \
    }

const IfAttributes& IfTable()
{
    static const IfAttributes::Entry entries[] = {
        {"true_condition", OrTrue},
        {"or_true_condition", OrTrue},
        TARNWICK_NUMBERED("or_true_condition", OrTrue),
        {"false_condition", OrFalse},
        {"or_false_condition", OrFalse},
        TARNWICK_NUMBERED("or_false_condition", OrFalse),
        {"and_true_condition", AndTrue},
        TARNWICK_NUMBERED("and_true_condition", AndTrue),
        {"and_false_condition", AndFalse},
        TARNWICK_NUMBERED("and_false_condition", AndFalse),
        {nullptr, nullptr},
    };
    static const IfAttributes table(entries);
    return table;
}

#undef TARNWICK_NUMBERED

}  // namespace

OpResult ConditionStack::PushIf(const char* const* attributes)
{
    bool taken = false;
    const OpResult result = IfTable().ParseAll(taken, attributes);
    if (result.code > kResultWarning) return result;
    // A block the word cannot hold would push the outermost block's bit out and so change which
    // operations are made once the inner blocks close; it is refused, and everything inside it is
    // skipped, so that the load fails without anything else changing.
    if (depth_ >= kMaximumDepth) {
        ++untracked_;
        return OpResult(
            kResultError,
            LocalizedFormat("If blocks can be nested at most %u deep. {ContactTechSupport} (ConditionStack::PushIf)",
                            kMaximumDepth));
    }
    ++depth_;
    word_ = (word_ << 1) | (taken ? 0u : 1u);
    return OpResult();
}

OpResult ConditionStack::FlipElse()
{
    if (untracked_ == 0) word_ ^= 1u;
    return OpResult();
}

OpResult ConditionStack::PopIf()
{
    if (untracked_ != 0) {
        --untracked_;
    } else {
        word_ >>= 1;
        if (depth_ > 0) --depth_;
    }
    return OpResult();
}
