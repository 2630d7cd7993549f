/*
 * Forwards one job's status, progress and log appends to the target sink only while open_ is set,
 * each under gateLock_, so Close cannot return while a forward is in progress; Open and Close just
 * flip open_.
 */
#include "download/JobSink.h"

CJobSink::CJobSink(CMsgEx& target) : target_(target), gate_(*this)
{
    // Passes gate_ as Attach's second argument; appends that reach CGate::AppendAtEnd take the
    // same lock and open_ check.
    Attach(nullptr, &gate_, nullptr, nullptr);
}

CJobSink::~CJobSink()
{
    Attach(nullptr, nullptr, nullptr, nullptr);
}

void CJobSink::CGate::AppendAtEnd(const std::string& text)
{
    std::lock_guard guard(owner_.gateLock_);
    if (owner_.open_)
        owner_.target_.AppendLog(text);
}

void CJobSink::ShowStatus(const std::string& text)
{
    std::lock_guard guard(gateLock_);
    if (open_)
        target_.ShowStatus(text);
}

void CJobSink::ShowProgress(std::uint32_t done, std::uint32_t total)
{
    std::lock_guard guard(gateLock_);
    if (open_)
        target_.ShowProgress(done, total);
}

void CJobSink::Open()
{
    std::lock_guard guard(gateLock_);
    open_ = true;
}

void CJobSink::Close()
{
    std::lock_guard guard(gateLock_);
    open_ = false;
}

bool CJobSink::IsOpen()
{
    std::lock_guard guard(gateLock_);
    return open_;
}

void CJobSink::SetIdleIfOpen()
{
    std::lock_guard guard(gateLock_);
    if (open_)
        target_.SetIdle();
}
