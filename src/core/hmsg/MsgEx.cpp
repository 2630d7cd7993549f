#include "hmsg/MsgEx.h"

#include "hmsg/Trace.h"

CMsgEx::~CMsgEx()
{
    pane_ = nullptr;
}

void CMsgEx::AttachToMainWindow(IProgressPane* pane, IConsoleControl* console)
{
    std::lock_guard guard(lock_);
    pane_ = pane;
    console_ = console;
    if (console_ != nullptr)
        console_->SetFixedPitchFont();
}

void CMsgEx::ShowStatus(const std::string& text)
{
    std::lock_guard guard(lock_);
    statusText_ = text;
    UpdatePaneText();
}

void CMsgEx::ShowProgress(std::uint32_t done, std::uint32_t total)
{
    std::lock_guard guard(lock_);
    const int p = Percent(done, total);
    if (pane_ != nullptr)
        pane_->SetPos(p);
    percentText_ = std::to_string(p) + "%";
    UpdatePaneText();
}

void CMsgEx::UpdatePaneText()
{
    if (pane_ == nullptr)
        return;
    std::string s = statusText_ + "(" + percentText_ + ")";
    if (s == lastShown_)
        return;
    lastShown_ = std::move(s);
    pane_->SetMessageText(lastShown_);
    pane_->Repaint();
}

std::string CMsgEx::LastShownText()
{
    std::lock_guard guard(lock_);
    return lastShown_;
}

void CMsgEx::SetBusy()
{
    busy_.store(1);
    busy2_.store(1);
    Trace("此处将按钮变灰\n");
}

void CMsgEx::SetIdle()
{
    busy_.store(0);
    busy2_.store(0);
    Trace("此处将恢复按钮状态\n");
}
