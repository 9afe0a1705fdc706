/*
 * Breaks an install path into rows, marking the folders that do not exist yet, and finds links in
 * text. SetPath fills the rows from the deepest folder upwards, and Height and Text derive the
 * layout from them. Link detection splits text at blanks, completes short forms with a scheme and
 * keeps only words that pass the URL check.
 */
#include "Installer/Source/Bridge/PathView.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace {

bool Exists(const std::string& path, struct stat* status) { return stat(path.c_str(), status) == 0; }

std::string NameOf(const std::string& path)
{
    // The root has no name after its slash, so it is shown as "/" itself.
    if (path == "/") return path;
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Rebuilds the rows, deepest folder first. With "/opt" existing, "A/B" as the new folder and one
// device throughout, the rows are B and A as new, then opt and "/" as existing.
void PathView::SetPath(const std::string& chosenFolder, const std::string& newFolder)
{
    path_ = chosenFolder;
    items_.clear();
    std::string full = chosenFolder + (newFolder.empty() ? "" : "/") + newFolder;
    // Doubled separators name the same folders; they would only make empty rows.
    for (std::size_t at; (at = full.find("//")) != std::string::npos;) full.erase(at, 1);
    // A trailing separator would give a row with an empty name; the root keeps its only character.
    if (full.size() > 1 && full.back() == '/') full.pop_back();

    struct stat status;
    bool found = Exists(full, &status);
    while (!found) {
        const std::size_t slash = full.find_last_of('/');
        // A path with no separator left has no parent to try, so the rows end with the new folders
        // found so far.
        if (slash == std::string::npos) return;
        items_.push_back({full.substr(slash + 1), true, full});
        full = slash == 0 ? "/" : full.substr(0, slash);
        found = Exists(full, &status);
    }
    // The existing part, up to the root of its volume: the last folder on the way up that is on the
    // same device.
    for (;;) {
        items_.push_back({NameOf(full), false, full});
        if (full == "/") return;
        const std::string parent = ParentOf(full);
        struct stat above;
        // Every folder reached so far shares the device in status, so it needs no update. If
        // "/mnt/disc" is a mount point, "/mnt/disc/a" gives the rows a and disc, because "/mnt"
        // lies on another device.
        if (!Exists(parent, &above) || above.st_dev != status.st_dev) return;
        full = parent;
    }
}

float PathView::Height() const
{
    // An empty view counts as one row, which also keeps rows - 1 from wrapping below zero. Three
    // rows give the base height plus two row heights.
    const std::size_t rows = items_.empty() ? 1 : items_.size();
    return baseHeight_ + kRowHeight * static_cast<float>(rows - 1);
}

std::string PathView::Text() const
{
    std::string text;
    std::string indent;
    // The rows are stored deepest first, so they are walked backwards to print the top folder
    // first, each level two blanks further in.
    for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
        text += indent + (item->isNew ? "+ " : "  ") + item->name + "\n";
        indent += "  ";
    }
    return text;
}

bool IsValidURL(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    // The scheme must start with a letter; after that digits, "+", "-" and "." are allowed too.
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    static const char kAllowed[] = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A percent sign needs two hex digits after it, so "%2F" passes while "%2" at the end
            // of the text fails. The length is tested first to keep the reads inside the text.
            if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
            i += 2;
        } else if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(kAllowed, c) == nullptr) {
            return false;
        }
    }
    return true;
}

std::vector<DetectedLink> DetectURLs(const std::string& text)
{
    std::vector<DetectedLink> links;
    static const char kSpace[] = " \t\r\n\f\v";
    std::size_t position = 0;
    while ((position = text.find_first_not_of(kSpace, position)) != std::string::npos) {
        std::size_t end = text.find_first_of(kSpace, position);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(position, end - position);
        std::string url;
        if (word.find("://") != std::string::npos || StartsWith(word, "mailto:"))
            url = word;
        else if (StartsWith(word, "www."))
            url = "http://" + word;
        else if (StartsWith(word, "ftp."))
            url = "ftp://" + word;
        if (!url.empty() && IsValidURL(url)) links.push_back({position, end - position, url});
        position = end;
    }
    return links;
}
