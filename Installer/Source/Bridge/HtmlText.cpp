/*
 * Turns HTML into plain text in one pass from left to right, without building a tree. Tags either
 * vanish or end the current line, entities are decoded in place, and other characters are copied
 * with blanks squeezed. The spacing rules depend on the end of the output written so far, so the
 * steps share that one string and look back at its last characters.
 */
#include "Installer/Source/Bridge/HtmlText.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Appends the code point as one to four UTF-8 bytes. Zero, surrogates and values beyond Unicode
// become the replacement character U+FFFD. For example 0x2014 takes the three-byte branch and
// gives E2 80 94.
void AppendUtf8(std::string& out, unsigned long code)
{
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The entity at text[at] ("&...;"): appends what it stands for and returns the length it took, or 0
// when it is no entity known here (the "&" then stands for itself).
size_t Entity(const std::string& text, size_t at, std::string& out)
{
    const size_t end = text.find(';', at);
    // The limit keeps a stray "&" from pairing with a ";" far along in the text; the name between
    // them can have at most 9 characters.
    if (end == std::string::npos || end - at > 10) return 0;
    const std::string name = text.substr(at + 1, end - at - 1);
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        char* stop = nullptr;
        const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
        // Anything left after the digits means this is no numeric reference. "&#65;" passes,
        // appends "A" and returns 5, the full length with "&" and ";".
        if (*stop != '\0') return 0;
        AppendUtf8(out, code);
        return end - at + 1;
    }
    static const struct {
        const char* name;
        unsigned long code;
    } kNamed[] = {{"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
                  {"nbsp", ' '},     {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122}, {"mdash", 0x2014},
                  {"ndash", 0x2013}, {"hellip", 0x2026}, {"rsquo", 0x2019}, {"lsquo", 0x2018}, {"rdquo", 0x201D},
                  {"ldquo", 0x201C}, {"bull", 0x2022}};
    for (const auto& entry : kNamed) {
        if (name == entry.name) {
            AppendUtf8(out, entry.code);
            return end - at + 1;
        }
    }
    return 0;
}

// Expects the name already in lower case and without its slash or attributes, as HtmlToText
// prepares it.
bool StartsLine(const std::string& tag)
{
    static const char* const kBlocks[] = {"br", "p",  "div", "li",    "tr",         "h1",  "h2", "h3", "h4", "h5",
                                          "h6", "ul", "ol",  "table", "blockquote", "pre", "hr", "dt", "dd"};
    for (const char* block : kBlocks) {
        if (tag == block) return true;
    }
    return false;
}

// Ends the line being written; with blankLine an empty line follows (paragraphs, headings, lists).
void Break(std::string& out, bool blankLine)
{
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Nothing is written yet, so the text never starts with empty lines.
    if (out.empty()) return;
    size_t ends = 0;
    while (ends < out.size() && out[out.size() - 1 - ends] == '\n') ++ends;
    // Only the missing line ends are added. After "</p>" the output ends in two, so a "<p>" that
    // follows adds none and the paragraphs stay one empty line apart.
    for (size_t want = blankLine ? 2 : 1; ends < want; ++ends) out += '\n';
}

}  // namespace

std::string HtmlToText(const std::string& html)
{
    std::string out;
    size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c == '<') {
            if (html.compare(at, 4, "<!--") == 0) {
                const size_t end = html.find("-->", at + 4);
                // A comment that is never closed swallows the rest of the page. Comments are
                // handled before tags because they may contain ">".
                at = end == std::string::npos ? html.size() : end + 3;
                continue;
            }
            const size_t end = html.find('>', at);
            if (end == std::string::npos) break;
            std::string tag = html.substr(at + 1, end - at - 1);
            const bool closing = !tag.empty() && tag[0] == '/';
            if (closing) tag.erase(0, 1);
            // The name ends at a blank or a slash, so "br/" gives "br"; with neither present the
            // whole tag is the name.
            const size_t nameEnd = tag.find_first_of(" \t\r\n/");
            const std::string name = Lower(tag.substr(0, nameEnd));
            at = end + 1;
            // Scripts, styles and the title are not the page's text.
            if (!closing && (name == "script" || name == "style" || name == "title")) {
                // Lowering changes no lengths, so a position found in the lowered copy is also
                // valid in html.
                const size_t close = Lower(html).find("</" + name, at);
                at = close == std::string::npos ? html.size() : html.find('>', close) + 1;
                continue;
            }
            if (StartsLine(name)) {
                // StartsLine has already limited the names, so the test on "h" can only mean h1 to
                // h6 once hr is excluded.
                const bool paragraph =
                    name == "p" || (name[0] == 'h' && name != "hr") || name == "table" || name == "ul" || name == "ol";
                // Closing tags break the line too, so text after "</div>" starts on a new one.
                Break(out, paragraph);
                if (name == "li" && !closing) out += "- ";
            }
            continue;
        }
        if (c == '&') {
            // The decoded character goes straight to the output and is not scanned again, so
            // "&lt;b&gt;" shows as "<b>" and is not taken for a tag.
            const size_t taken = Entity(html, at, out);
            if (taken > 0) {
                at += taken;
                continue;
            }
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A blank is written only after visible text, which squeezes runs to one and drops
            // indentation at the start of a line.
            if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
        } else {
            out += c;
        }
        ++at;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    // Text that is not empty ends in exactly one line end; a page without text gives the empty
    // string.
    return out.empty() ? out : out + "\n";
}

// When the file cannot be opened, *text keeps its old value. An empty file counts as read and
// gives empty text.
bool ReadHtmlFileAsText(const std::string& path, std::string* text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return false;
    *text = HtmlToText(bytes.str());
    return true;
}
