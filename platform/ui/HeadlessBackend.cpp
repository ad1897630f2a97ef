/*
 * Builds a nib's objects in memory from their parsed descriptions, handing each the same set of
 * hooks. Those hooks record alerts, questions and panels in the backend, and a closed window ends
 * the loop through quit().
 */
#include "platform/ui/HeadlessBackend.h"

#include <cstdio>

namespace ui {
namespace {

class HeadlessNib final : public Nib {
public:
    HeadlessNib(InterfaceFile file, const HeadlessWindowHooks& hook)
        : Nib(std::move(file))
    {
        for (const auto& description : this->file().objects())
            if (!description.id.empty())
                if (auto object = makeHeadlessObject(description, hook))
                    add(description.id, std::move(object));
    }
};

} // namespace

HeadlessBackend::HeadlessBackend()
    : m_userHook([](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); })
    , m_loop(g_main_loop_new(nullptr, FALSE))
{
    // The user's hook is looked up at each call, so one set after loading still takes effect. The
    // lambdas hold this, so the backend must outlive whatever calls them.
    m_hooks.alert = [this](const std::string& message) {
        m_alerts.push_back(message);
        if (m_userHook)
            m_userHook(message);
    };
    m_hooks.question = [this](const Question& question, std::function<void(bool)> answered) {
        m_questions.push_back(question);
        if (m_userQuestionHook)
            m_userQuestionHook(question, std::move(answered));
        else
            answered(false);
    };
    m_hooks.closed = [this] { quit(); };
    m_hooks.panelShown = [this](const std::string& panel) { m_panels.push_back(panel); };
}

HeadlessBackend::~HeadlessBackend()
{
    g_main_loop_unref(m_loop);
}

std::unique_ptr<Nib> HeadlessBackend::loadNib(InterfaceFile file, std::string& error)
{
    return Nib::withWindow(std::make_unique<HeadlessNib>(std::move(file), m_hooks), error);
}

void HeadlessBackend::run(Nib&)
{
    // A quit() made before run() would be lost on a loop not yet running, so the flag skips the
    // loop; clearing it afterwards lets a later run() wait again.
    if (!m_quitRequested)
        g_main_loop_run(m_loop);
    m_quitRequested = false;
}

void HeadlessBackend::quit()
{
    m_quitRequested = true;
    g_main_loop_quit(m_loop);
}

} // namespace ui
