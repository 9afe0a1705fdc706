// The install location as the user sees it, and the links in message texts.
//
// The path view shows the folder the game will be installed into as a staircase of folders, from
// the volume down to the new folders the install will create. Message texts mark the web, FTP and
// mail addresses they contain as links.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class PathView {
public:
    // Rows are this far apart and each this much further right.
    static constexpr float kRowHeight = 24.0f;
    static constexpr float kIndent = 20.0f;

    struct PathItem {
        std::string name;
        bool isNew;        // the install will create this folder
        std::string path;  // the folder's own path ("/" form), for its icon
    };

    // baseHeight: the view's height with one row.
    explicit PathView(float baseHeight = kRowHeight) : baseHeight_(baseHeight) {}

    void SetVisible(bool visible) { visible_ = visible; }
    bool IsVisible() const { return visible_; }

    // Rebuilds the rows for the chosen folder with the new folder below it (both "/" paths): first
    // the parts that do not exist yet, deepest first, then the existing parts up to the root of the
    // volume that holds them.
    void SetPath(const std::string& chosenFolder, const std::string& newFolder);

    const std::vector<PathItem>& Items() const { return items_; }
    const std::string& Path() const { return path_; }
    // The height the rows need: the base height and one row height per row after the first.
    float Height() const;

    // The rows as text, the volume first, each row indented two blanks further than the one above,
    // new folders marked with "+".
    std::string Text() const;

private:
    std::vector<PathItem> items_;
    std::string path_;
    float baseHeight_;
    bool visible_ = false;
};

// A link found in a text: the word's place and the address it leads to.
struct DetectedLink {
    std::size_t start;
    std::size_t length;
    std::string url;
};

// The words of the text (separated by white space and line ends) that are links: a word that
// contains "://" links to itself; one that begins with "www." to "http://" and the word, with "ftp."
// to "ftp://" and the word; one that begins with "mailto:" to itself. Only a link that is a valid
// absolute address counts.
std::vector<DetectedLink> DetectURLs(const std::string& text);

// Whether the text is an absolute address: a scheme (a letter, then letters, digits, "+", "-" or
// "."), ":", and only characters that may stand in an address, every "%" followed by two hexadecimal
// digits.
bool IsValidURL(const std::string& text);
