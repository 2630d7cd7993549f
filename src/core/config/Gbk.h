// Conversions between the station's code page on disk (GBK, code page 936) and UTF-8.
#pragma once

#include <optional>
#include <string>

std::optional<std::string> GbkToUtf8(const std::string& gbk);
std::optional<std::string> Utf8ToGbk(const std::string& utf8);
bool IsValidUtf8(const std::string& text);

// Lenient forms for text that may hold junk: every byte that does not start a valid
// character becomes U+FFFD, so each U+FFFD stands for exactly one input byte.
std::string GbkToUtf8Lenient(const std::string& gbk);
std::string Utf8Lenient(const std::string& text);
