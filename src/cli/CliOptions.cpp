/*
 * Parses one command's argv against its option table into a name-to-value map and a list of plain
 * words. Parse fills them, and Has, Value and Words read them afterwards. ParseOrExit turns the
 * parse result into the exit code every command shares.
 */
#include "CliOptions.h"

#include <cstdio>

CCliOptions::CCliOptions(std::string command, std::initializer_list<Option> options, std::size_t maxWords)
    : command_(std::move(command)), options_(options), maxWords_(maxWords)
{
}

CCliOptions::Result CCliOptions::Fail(const std::string& message) const
{
    std::fprintf(stderr, "%s (kelvane-cli %s --help 查看用法)\n", message.c_str(), command_.c_str());
    std::fflush(stderr);
    return Result::Error;
}

CCliOptions::Result CCliOptions::Parse(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return Result::Help;
        // A lone "-" or any word not starting with '-' counts as a plain word.
        if (arg.size() < 2 || arg[0] != '-') {
            if (words_.size() >= maxWords_)
                return Fail("多余的参数: " + arg);
            words_.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* option = nullptr;
        // No break: if the table named an option twice, the last entry would win.
        for (const Option& o : options_) {
            if (name == o.name)
                option = &o;
        }
        if (option == nullptr)
            return Fail("未知参数: " + arg);
        if (!option->takesValue) {
            if (equals != std::string::npos)
                return Fail("选项 " + name + " 不带参数");
            // Switches store an empty value so Has sees them; repeating any option overwrites the
            // earlier value.
            values_[name] = "";
            continue;
        }
        if (equals != std::string::npos) {
            // The value after '=' may be empty: "--items=" gives "".
            values_[name] = arg.substr(equals + 1);
            continue;
        }
        // No value of these options starts with "--": such a word is the next option.
        if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)
            return Fail("选项 " + name + " 缺少参数");
        values_[name] = argv[++i];
    }
    return Result::Ok;
}

std::string CCliOptions::Value(const std::string& name, const std::string& fallback) const
{
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

std::optional<int> CCliOptions::ParseOrExit(int argc, char** argv, const char* help)
{
    switch (Parse(argc, argv)) {
    case Result::Help:
        std::fputs(help, stdout);
        // An optional holding 0 is still engaged, so the caller exits after printing the help.
        return 0;
    case Result::Error:
        return 2;
    case Result::Ok:
        break;
    }
    return std::nullopt;
}
