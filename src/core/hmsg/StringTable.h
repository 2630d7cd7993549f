// The texts the station loads by number (menu prompts, status-bar texts, titles).
#pragma once

#include <optional>
#include <string>

std::optional<std::string> LoadStationString(unsigned id);
