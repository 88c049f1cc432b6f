#pragma once

#include <QList>
#include <QString>
#include <string>
#include <string_view>

// Texts between the window (Unicode) and the bytes the printer and the port names get, in the
// code set of the current locale (nl_langinfo(CODESET)).

// A character the code set lacks becomes '?'.
std::string ToCodeSet(const QString& text);
// A byte (sequence) that is not valid in the code set becomes '?'.
QString FromCodeSet(std::string_view bytes);
