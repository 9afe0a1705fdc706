// Pages the window shows as web pages (the licence, the release notes) shown on a terminal.
#pragma once

#include <string>

// The readable text of an HTML page: tags gone (line breaks, paragraphs, headings, list items and
// table rows start new lines; a list item begins with "- "), script, style and title contents dropped,
// the common entities and numeric references decoded, runs of blanks made one blank, and at most
// one empty line in a row.
std::string HtmlToText(const std::string& html);

// The text of the HTML file; false when it cannot be read.
bool ReadHtmlFileAsText(const std::string& path, std::string* text);
