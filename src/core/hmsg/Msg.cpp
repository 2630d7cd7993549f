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
    const std::uint64_t p = static_cast<std::uint64_t>(done) * 100u / total;
    return p > 100 ? 100 : static_cast<int>(p);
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
    if (console_->GetTextLength() > 10000)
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
