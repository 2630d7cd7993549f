// A scripted boot loader on the master side of a pseudo-terminal: it shows its banner when
// the station's "Y" characters come, answers SOH with SYN, takes the command line and answers
// it as its rules say (SYN by default). Every command line it took is kept in order.
#pragma once

#include "Pty.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CScriptedBoard {
public:
    enum class Answer { Done, Fail, Endless };
    struct Rule {
        std::string prefix; // the first rule whose prefix starts the line decides
        Answer answer;
        std::string text;   // what the board prints before its answer
    };

    explicit CScriptedBoard(bool banner = true);
    ~CScriptedBoard();

    const std::string& Port() const { return pty_.SlavePath(); }
    void AddRule(std::string prefix, Answer answer, std::string text = "");
    std::vector<std::string> Commands();
    // Count of every byte that reached the board.
    std::size_t BytesSeen() const { return bytesSeen_.load(); }
    // Ends the board's thread; afterwards Drain() returns what was still pending on the line.
    void Halt();
    std::string Drain();

private:
    void Run();
    void Respond(const std::string& line);

    CPty pty_;
    bool banner_;
    std::vector<Rule> rules_;
    std::mutex lock_;
    std::vector<std::string> commands_;
    std::atomic<bool> halt_{false};
    std::atomic<std::size_t> bytesSeen_{0};
    std::thread thread_;
};
