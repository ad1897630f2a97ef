#include "app/TerminalBackend.h"

#include "app/WriteAll.h"
#include "platform/ui/RichText.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// A headless text view that also streams what is appended at its end.
class StreamingTextView final : public ui::TextView {
public:
    StreamingTextView(std::unique_ptr<ObjcObject> inner, int fd, bool& writeFailed)
        : m_owner(std::move(inner))
        , m_inner(dynamic_cast<ui::TextView*>(m_owner.get()))
        , m_fd(fd)
        , m_writeFailed(writeFailed)
    {
    }
    bool valid() const { return m_inner != nullptr; }

    void setHidden(bool hidden) override { m_inner->setHidden(hidden); }
    bool isHidden() const override { return m_inner->isHidden(); }
    void setEditable(bool editable) override { m_inner->setEditable(editable); }
    bool isEditable() const override { return m_inner->isEditable(); }
    void setSelectedRange(ui::Range range) override { m_inner->setSelectedRange(range); }
    ui::Range selectedRange() const override { return m_inner->selectedRange(); }
    std::size_t textStorageLength() const override { return m_inner->textStorageLength(); }
    void setString(const std::string& text) override { m_inner->setString(text); }
    std::string string() const override { return m_inner->string(); }
    void insertText(const std::string& text) override { m_inner->insertText(text); }
    void appendText(const std::string& text) override
    {
        m_inner->appendText(text);
        if (!m_writeFailed && !WriteAll(m_fd, text))
            m_writeFailed = true;
    }
    ui::FontChoice setFont(const std::string& family, double points) override
    {
        return m_inner->setFont(family, points);
    }
    ui::FontChoice font() const override { return m_inner->font(); }

protected:
    void showRichText(const ui::RichText& text) override { m_inner->setString(text.plainText()); }

private:
    std::unique_ptr<ObjcObject> m_owner;
    ui::TextView* m_inner;
    int m_fd;
    bool& m_writeFailed;
};

class TerminalNib final : public ui::Nib {
public:
    TerminalNib(ui::InterfaceFile file, const ui::AlertHook& hook, const std::string& logId, int logFd,
        bool& writeFailed)
        : Nib(std::move(file))
    {
        for (const auto& description : this->file().objects()) {
            if (description.id.empty())
                continue;
            std::unique_ptr<ObjcObject> object = ui::makeHeadlessObject(description, hook);
            if (!object)
                continue;
            if (description.id == logId) {
                auto streaming = std::make_unique<StreamingTextView>(std::move(object), logFd, writeFailed);
                // Not a text view: left out, so connecting the outlet names the problem.
                if (streaming->valid())
                    add(description.id, std::move(streaming));
                continue;
            }
            add(description.id, std::move(object));
        }
    }
};

} // namespace

TerminalBackend::TerminalBackend(int logFd, std::string logId)
    : m_logFd(logFd)
    , m_logId(std::move(logId))
    , m_alertHook([this](const std::string& message) {
        m_alerts.push_back(message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
    })
    , m_loop(g_main_loop_new(nullptr, FALSE))
{
}

TerminalBackend::~TerminalBackend()
{
    g_main_loop_unref(m_loop);
}

std::unique_ptr<ui::Nib> TerminalBackend::loadNib(ui::InterfaceFile file, std::string& error)
{
    auto nib
        = std::make_unique<TerminalNib>(std::move(file), m_alertHook, m_logId, m_logFd, m_logWriteFailed);
    if (!nib->mainWindow()) {
        error = nib->file().name() + ": no window in the interface file";
        return nullptr;
    }
    error.clear();
    return nib;
}

void TerminalBackend::run(ui::Nib&)
{
    if (!m_quitRequested)
        g_main_loop_run(m_loop);
    m_quitRequested = false;
}

void TerminalBackend::quit()
{
    m_quitRequested = true;
    g_main_loop_quit(m_loop);
}
