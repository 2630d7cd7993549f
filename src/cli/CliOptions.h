// The options of one kelvane-cli command, read the same way by every command: "--name VALUE"
// or "--name=VALUE" for an option that takes a value, "--name" for a switch, "--help" / "-h",
// and plain words where the command takes them. A missing value is reported as missing, an
// unknown option as unknown, each with the command's help command.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CCliOptions {
public:
    struct Option {
        const char* name; // "--ip"
        bool takesValue;
    };
    enum class Result { Ok, Help, Error };

    // command: "update"; maxWords: how many plain words the command takes.
    CCliOptions(std::string command, std::initializer_list<Option> options, std::size_t maxWords = 0);

    // Reads argv[1] .. argv[argc - 1] (argv[0] is the command's name). Error: the message is
    // on stderr already.
    Result Parse(int argc, char** argv);
    // Parse, with the outcome every command gives: the help on stdout and exit code 0 for
    // --help, exit code 2 after an error; nothing when the command goes on.
    std::optional<int> ParseOrExit(int argc, char** argv, const char* help);

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The option's value (the last one given), or fallback when it was not given.
    std::string Value(const std::string& name, const std::string& fallback) const;
    const std::vector<std::string>& Words() const { return words_; }

private:
    // Prints the message and the hint to the command's help on stderr; returns Error.
    Result Fail(const std::string& message) const;

    std::string command_;
    std::vector<Option> options_;
    std::size_t maxWords_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> words_;
};
