#pragma once

#include <QList>
#include <QString>
#include <string>
#include <string_view>

// Texts between the window (Unicode) and the bytes the printer and the port names get: 8-bit
// strings in the ANSI code page that Windows gives the user's locale, or in the code page named
// on the command line for a printer set to another one.

// The ANSI code page of a locale, as an iconv name ("CP936"), from its name alone
// (language[_TERRITORY][.codeset][@modifier]): the locale need not be installed and its code set
// plays no part. C, POSIX and every language without a page of its own give CP1252.
std::string AnsiCodePageOf(std::string_view localeName);

// The locale name for character handling: the first of LC_ALL, LC_CTYPE and LANG that is set
// and not empty (null for unset); "C" when none is.
std::string LocaleNameOf(const char* lcAll, const char* lcCtype, const char* lang);
std::string LocaleNameFromEnvironment();

// True when iconv converts both ways between Unicode and the named code set.
bool IsKnownCodePage(const std::string& name);

// The code page in use. Until set, the one of the environment's locale. Set on the UI thread
// before the window is created; only the UI thread converts.
const std::string& CodePage();
void SetCodePage(std::string name);

// A character the code page lacks becomes '?'.
std::string ToCodeSet(const QString& text);
// A byte (sequence) that is not valid in the code page becomes '?'.
QString FromCodeSet(std::string_view bytes);
