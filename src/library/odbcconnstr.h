// ODBC connection strings as they may be shown: in error texts, error pages
// and log lines a connection string appears only with its passwords left
// out. Shared by every driver that hands a connection string to an ODBC
// driver manager.
#pragma once
#include <cstddef>
#include <string>

// Copies text with the value of every PWD and PASSWORD attribute (keys in
// any letter case, blanks around the key and the '=') emptied: "PWD=x;A=b"
// gives "PWD=;A=b". Values are found by the connection-string grammar, so a
// braced value ("{a;b}", "}}" standing for one '}') is left out whole; an
// unterminated brace leaves out the rest of the text.
std::u16string OdbcMaskConnectionString(const char16_t* text, size_t length);
