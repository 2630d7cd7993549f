/*
 * Plays a boot loader on the pseudo-terminal's master side from one background thread. Run reads
 * in 20 ms slices and gathers SOH-framed bytes into command lines. It hands each line to Respond,
 * which records it under the lock and answers by the first rule that matches. Halt ends both Run's
 * loop and an endless answer.
 */
#include "ScriptedBoard.h"

namespace {
// Control bytes of the line dialogue: SOH opens a command, SYN acknowledges it and also ends a
// successful answer, ACK is the progress byte of an endless copy, and CAN ends a failed answer.
constexpr char kSoh = 0x01;
constexpr char kAck = 0x06;
constexpr char kSyn = 0x16;
constexpr char kCan = 0x18;
} // namespace

CScriptedBoard::CScriptedBoard(bool banner) : banner_(banner)
{
    // thread_ is the last member, so every member Run touches is already built when the thread
    // begins.
    thread_ = std::thread([this] { Run(); });
}

CScriptedBoard::~CScriptedBoard()
{
    Halt();
}

void CScriptedBoard::AddRule(std::string prefix, Answer answer, std::string text)
{
    std::lock_guard guard(lock_);
    rules_.push_back({std::move(prefix), answer, std::move(text)});
}

std::vector<std::string> CScriptedBoard::Commands()
{
    std::lock_guard guard(lock_);
    return commands_;
}

void CScriptedBoard::Halt()
{
    halt_.store(true);
    if (thread_.joinable())
        thread_.join();
}

std::string CScriptedBoard::Drain()
{
    return pty_.ReadSome(50);
}

void CScriptedBoard::Respond(const std::string& line)
{
    auto answer = Answer::Done;
    std::string text;
    {
        std::lock_guard guard(lock_);
        commands_.push_back(line);
        for (const auto& rule : rules_) {
            // A starts-with test: an empty prefix matches every line, and a line that no rule
            // matches gets Done.
            if (line.rfind(rule.prefix, 0) == 0) {
                answer = rule.answer;
                text = rule.text;
                break;
            }
        }
    }
    // Writes happen outside the lock, so AddRule and Commands are not held up by a slow or endless
    // answer.
    if (!text.empty())
        pty_.Write(text);
    switch (answer) {
    case Answer::Done:
        pty_.Write(std::string("done\r\n") + kSyn);
        break;
    case Answer::Fail:
        pty_.Write(std::string("## Error\r\n") + kCan);
        break;
    case Answer::Endless:
        // A copy that goes on for ever: a progress byte now and then, never the final SYN.
        while (!halt_.load()) {
            pty_.Write(std::string(1, kAck));
            const std::string in = pty_.ReadSome(20);
            bytesSeen_.fetch_add(in.size());
        }
        break;
    }
}

void CScriptedBoard::Run()
{
    bool bannerShown = false;
    bool inLine = false;
    std::string line;
    // Bounded by the test's life: Halt ends it; each turn waits at most 20 ms.
    while (!halt_.load()) {
        const std::string in = pty_.ReadSome(20);
        bytesSeen_.fetch_add(in.size());
        for (char c : in) {
            if (inLine) {
                line += c;
                // The line Respond gets keeps its newline and any carriage return before it, so
                // rule prefixes match from its start.
                if (c == '\n') {
                    inLine = false;
                    Respond(line);
                    line.clear();
                }
            } else if (c == 'Y' && banner_ && !bannerShown) {
                bannerShown = true;
                pty_.Write("\r\n\r\nU-Boot 2010.06 (Kelvane RTU)\r\n\r\nHit any key to stop autoboot:  3 ");
            } else if (c == kSoh) {
                pty_.Write(std::string(1, kSyn));
                inLine = true;
            }
        }
    }
}
