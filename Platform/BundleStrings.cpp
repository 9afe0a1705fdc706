/*
 * Finds a bundle's strings table for the user's language and looks up one key in it.
 * LoadLocalizedString builds an ordered list of localization names from the environment and the
 * bundle, takes the first whose folder exists, reads its table whole and steps through the pairs
 * with StringsParser. Nothing is cached, so each call reads the environment and the file again.
 */
#include "Platform/BundleStrings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "Source/System/Process/Process.h"

namespace Platform {
namespace {

bool IsFolder(const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The localization names one locale setting ("de_DE.UTF-8@euro") offers, best first.
void AddLocaleNames(const std::string& setting, std::vector<std::string>* names)
{
    std::string locale = setting.substr(0, setting.find_first_of(".@"));
    // These settings name no language, so they add nothing and the later candidates decide.
    if (locale.empty() || locale == "C" || locale == "POSIX") return;
    names->push_back(locale);
    const std::size_t underscore = locale.find('_');
    if (underscore != std::string::npos) {
        std::string dashed = locale;
        dashed[underscore] = '-';
        names->push_back(dashed);
        // The bare language comes last so that a regional folder wins. A setting without an
        // underscore, such as "de", adds just itself.
        names->push_back(locale.substr(0, underscore));
    }
}

std::vector<std::string> CandidateLocalizations(const std::string& bundlePath)
{
    // With LANGUAGE "de:fr" and LANG "en_US.UTF-8" the list begins de, fr, en_US, en-US, en.
    // Repeated names do no harm, since the search stops at the first folder found.
    std::vector<std::string> names;
    if (const char* list = std::getenv("LANGUAGE")) {
        const std::string languages = list;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = languages.find(':', start);
            // An empty part, as after the last colon of "de:", adds no name.
            AddLocaleNames(languages.substr(start, end == std::string::npos ? std::string::npos : end - start), &names);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            AddLocaleNames(value, &names);
            // Only the first variable that is not empty counts, even when it is "C" and adds no
            // name.
            break;
        }
    }
    char region[256];
    if (Tarnwick::System::LoadBundleInfoString(bundlePath.c_str(), "CFBundleDevelopmentRegion", region,
                                               sizeof region) &&
        region[0] != '\0')
        names.push_back(region);
    for (const char* fallback : {"English", "en", "Base"}) names.push_back(fallback);
    return names;
}

// Reads the strings table's entries one by one.
class StringsParser {
public:
    // Keeps a reference, so the text must outlive the parser.
    explicit StringsParser(const std::string& text) : text_(text) {}

    // The next "key" = "value"; pair; false at the end or at text it does not understand.
    bool Next(std::string* key, std::string* value)
    {
        // The order of the calls is the grammar of a pair. A failure part way leaves the position
        // where it stopped and may already have changed key or value, so the caller must stop at
        // the first false.
        return SkipSpace() && Quoted(key) && SkipSpace() && Take('=') && SkipSpace() && Quoted(value) && SkipSpace() &&
               Take(';');
    }

private:
    // Skips white space and both kinds of comment. True means a character is left to read; the end
    // of the text or an unclosed block comment gives false.
    bool SkipSpace()
    {
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++position_;
            } else if (text_.compare(position_, 2, "/*") == 0) {
                const std::size_t end = text_.find("*/", position_ + 2);
                if (end == std::string::npos) return false;
                position_ = end + 2;
            } else if (text_.compare(position_, 2, "//") == 0) {
                const std::size_t end = text_.find('\n', position_);
                // A line comment may end with the text instead of a line feed.
                position_ = end == std::string::npos ? text_.size() : end + 1;
            } else {
                break;
            }
        }
        return position_ < text_.size();
    }

    bool Take(char c)
    {
        if (position_ >= text_.size() || text_[position_] != c) return false;
        ++position_;
        return true;
    }

    bool Quoted(std::string* out)
    {
        if (!Take('"')) return false;
        out->clear();
        while (position_ < text_.size()) {
            char c = text_[position_++];
            if (c == '"') return true;
            // Besides n, t and r, an escaped character stands for itself, so \" adds a quote
            // without ending the text.
            if (c == '\\' && position_ < text_.size()) {
                c = text_[position_++];
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c == 'r')
                    c = '\r';
            }
            *out += c;
        }
        // The text ended before the closing quote.
        return false;
    }

    const std::string& text_;
    std::size_t position_ = 0;
};

}  // namespace

bool LoadLocalizedString(const std::string& bundlePath, const std::string& key, std::string* value)
{
    const std::string resources = bundlePath + "/Contents/Resources/";
    for (const std::string& name : CandidateLocalizations(bundlePath)) {
        const std::string folder = resources + name + ".lproj";
        if (!IsFolder(folder)) continue;
        std::ifstream file(folder + "/Localizable.strings", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A UTF-8 byte order mark is neither space nor a quote and would stop the parser at the
        // first pair.
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        StringsParser parser(text);
        std::string entryKey;
        std::string entryValue;
        // The first entry with the key wins. A missing table reads as empty text, so it ends in
        // false like a missing key.
        while (parser.Next(&entryKey, &entryValue)) {
            if (entryKey == key) {
                if (value != nullptr) *value = entryValue;
                return true;
            }
        }
        // The first localization that exists is the one in use, whether or not it has the key.
        return false;
    }
    return false;
}

}  // namespace Platform
