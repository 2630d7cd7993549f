// Conversions between the station's code page on disk (GBK, code page 936) and UTF-8.
#pragma once

#include <optional>
#include <string>

std::optional<std::string> GbkToUtf8(const std::string& gbk);
std::optional<std::string> Utf8ToGbk(const std::string& utf8);
bool IsValidUtf8(const std::string& text);
