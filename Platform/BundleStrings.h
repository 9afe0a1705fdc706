// A bundle's localized strings.
//
// A bundle keeps one folder per localization in Contents/Resources ("de_DE.lproj", "de.lproj",
// "English.lproj", ...), each with a strings table Localizable.strings of UTF-8 lines
//
//     /* comment */
//     "Language" = "deDE";
//
// The localization used is the first folder that exists among the user's languages (LANGUAGE, then
// LC_ALL, LC_MESSAGES and LANG: "de_DE" tries "de_DE", "de-DE" and "de"), then the bundle's development
// region (CFBundleDevelopmentRegion of its Info.plist), then "English", "en" and "Base".
#pragma once

#include <string>

namespace Platform {

// The value of key in the strings table of the bundle's localization; false when the bundle has no
// localization, or its table does not hold the key.
bool LoadLocalizedString(const std::string& bundlePath, const std::string& key, std::string* value);

}  // namespace Platform
