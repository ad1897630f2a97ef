#pragma once
// Runs another backend's loop and, when it returns while a job still exists (the window
// was closed mid-install), ends that job while the window's controls still exist: the
// interface is torn down right after, and the job's end touches those controls. Then it
// waits until every terminated child has been reaped.

#include "platform/ui/Backend.h"

class TAppController;

class JobEndingBackend final : public ui::Backend {
public:
    // `controller` is read when the loop returns; it may be null then.
    JobEndingBackend(ui::Backend& inner, TAppController* const& controller)
        : m_inner(inner)
        , m_controller(controller)
    {
    }

    std::unique_ptr<ui::Nib> loadNib(ui::InterfaceFile file, std::string& error) override
    {
        return m_inner.loadNib(std::move(file), error);
    }
    void run(ui::Nib& nib) override;
    void quit() override { m_inner.quit(); }

private:
    ui::Backend& m_inner;
    TAppController* const& m_controller;
};
