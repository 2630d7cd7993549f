// The main window's message sink: status and progress go to the status-bar progress pane.
// It also carries the engine's two busy flags.
#pragma once

#include "hmsg/Msg.h"

#include <atomic>

class CMsgEx : public CMsg {
public:
    CMsgEx() = default;
    ~CMsgEx() override;

    void AttachToMainWindow(IProgressPane* pane, IConsoleControl* console);

    void ShowStatus(const std::string& text) override;
    void ShowProgress(std::uint32_t done, std::uint32_t total) override;

    // Busy state of the download engine: both flags are always written together.
    void SetBusy();
    void SetIdle();
    int IsBusy() const { return busy_.load(); }
    int IsBusy2() const { return busy2_.load(); }

    // What the pane shows now (for tests and front ends).
    std::string LastShownText();

private:
    void UpdatePaneText();

    IProgressPane* pane_ = nullptr; // non-owning
    std::string statusText_;
    std::string percentText_;
    std::string lastShown_;
    std::atomic<int> busy_{0};
    std::atomic<int> busy2_{0};
};
