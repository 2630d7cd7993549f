// Conversions between the station's code page on disk (GBK, code page 936) and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> GbkToUtf8(const std::string& gbk);
std::optional<std::string> Utf8ToGbk(const std::string& utf8);
bool IsValidUtf8(std::string_view text);
// True when every byte belongs to a character of the code page (ASCII included).
bool IsValidGbk(std::string_view gbk);

// Lenient forms for text that may hold junk: every byte that does not start a valid
// character becomes U+FFFD, so each U+FFFD stands for exactly one input byte.
std::string GbkToUtf8Lenient(const std::string& gbk);
std::string Utf8Lenient(std::string_view text);

// GbkToUtf8Lenient appending to out; returns true when no byte had to be replaced. Decodes
// from a table of the code page built once from iconv, so it reads exactly as iconv does,
// at the speed a multi-megabyte download.ini needs.
bool AppendGbkAsUtf8(std::string_view gbk, std::string& out);
