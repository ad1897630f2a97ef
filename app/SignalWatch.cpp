/*
 * Carries signals to the main loop through a pipe. NoteSignal, running as the signal handler,
 * writes the signal's number as one byte; the GLib source on the read end then runs Dispatch,
 * which calls the stored handler once per byte. The two sides share s_writeFd, since a signal
 * handler is given no object to work on.
 */
#include "app/SignalWatch.h"

#include <glib-unix.h>

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t s_writeFd = -1;

extern "C" void NoteSignal(int signal)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; losing a repeat of it changes nothing.
    (void)!::write(s_writeFd, &byte, 1);
    errno = saved;
}

} // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals, Handler handler)
    : m_handler(std::move(handler))
{
    assert(s_writeFd < 0 && "one signal watch at a time");
    int fds[2];
    // Non-blocking at both ends: a write in the signal handler cannot hang on a full pipe, and
    // Dispatch's loop ends when the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_read.reset(fds[0]);
    m_write.reset(fds[1]);
    s_writeFd = m_write.get();
    m_source = g_unix_fd_add(m_read.get(), G_IO_IN, Dispatch, this);
    struct sigaction note { };
    note.sa_handler = NoteSignal;
    note.sa_flags = SA_RESTART;
    sigemptyset(&note.sa_mask);
    for (int signal : signals) {
        struct sigaction previous { };
        if (sigaction(signal, &note, &previous) == 0)
            m_previous.emplace_back(signal, previous);
    }
}

SignalWatch::~SignalWatch()
{
    // First of all, so no signal reaches NoteSignal once the pipe goes.
    for (const auto& [signal, previous] : m_previous)
        sigaction(signal, &previous, nullptr);
    if (m_source)
        g_source_remove(m_source);
    s_writeFd = -1;
}

gboolean SignalWatch::Dispatch(gint fd, GIOCondition, gpointer data)
{
    auto* self = static_cast<SignalWatch*>(data);
    unsigned char signals[64];
    ssize_t n;
    while ((n = ::read(fd, signals, sizeof signals)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            self->m_handler(signals[i]);
    return G_SOURCE_CONTINUE;
}
