/*
 * Base sink: each report takes the recursive lock and goes only to the attached controls that are
 * non-null, so reports for a missing control are dropped. Log text first passes the sink's own
 * console count, which decides when the console is emptied.
 */
#include "hmsg/Msg.h"

#include "hmsg/StringTable.h"

CMsg::~CMsg()
{
    status_ = nullptr;
    console_ = nullptr;
    progress_ = nullptr;
    percent_ = nullptr;
}

void CMsg::Attach(ITextControl* status, IConsoleControl* console, IProgressControl* progress,
                  ITextControl* percent)
{
    std::lock_guard guard(lock_);
    status_ = status;
    // A different console starts with nothing counted; attaching the same console again keeps its
    // count.
    if (console != console_)
        consoleCount_ = 0;
    console_ = console;
    progress_ = progress;
    percent_ = percent;
    if (progress_ != nullptr)
        progress_->SetRange(0, 100);
}

int CMsg::Percent(std::uint32_t done, std::uint32_t total)
{
    if (total == 0)
        return 0;
    // Widened to 64 bits so done * 100 cannot wrap; done 3 of 7 gives 300 / 7 = 42, and done 5 of
    // 4 gives 125, capped to 100.
    const std::uint64_t p = static_cast<std::uint64_t>(done) * 100u / total;
    return p > 100 ? 100 : static_cast<int>(p);
}

std::size_t CMsg::ConsoleLength(const std::string& utf8)
{
    std::size_t length = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        // Continuation bytes (top bits 10) add nothing, so "aé" (three bytes) counts 3.
        if (b < 0x80)
            length += 1;
        else if ((b & 0xC0u) == 0xC0u)
            length += 2; // the lead byte of a multi-byte character
    }
    return length;
}

bool CMsg::CountAppend(std::size_t& count, const std::string& text)
{
    // The test uses the count before text is added: with count 10001 and a 5-character text, the
    // count restarts at 5.
    const bool clear = count > 10000;
    if (clear)
        count = 0;
    count += ConsoleLength(text);
    return clear;
}

void CMsg::ShowStatus(const std::string& text)
{
    std::lock_guard guard(lock_);
    if (status_ != nullptr)
        status_->SetText(text);
}

void CMsg::ShowStatusId(unsigned id)
{
    if (auto text = LoadStationString(id))
        ShowStatus(*text);
}

void CMsg::AppendLog(const std::string& text)
{
    std::lock_guard guard(lock_);
    if (console_ == nullptr)
        return;
    if (CountAppend(consoleCount_, text))
        console_->Clear();
    console_->AppendAtEnd(text);
}

void CMsg::AppendLogId(unsigned id)
{
    if (auto text = LoadStationString(id))
        AppendLog(*text);
}

void CMsg::ShowProgress(std::uint32_t done, std::uint32_t total)
{
    std::lock_guard guard(lock_);
    const int p = Percent(done, total);
    if (progress_ != nullptr)
        progress_->SetPos(p);
    if (percent_ != nullptr)
        percent_->SetText(std::to_string(p) + "%");
}
