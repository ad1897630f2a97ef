#pragma once
// Delivers signals to the main loop: while a watch exists, each of its signals that
// arrives calls the handler from the default main context, not from the signal handler.
// It needs no thread (GLib's own signal sources start one, which fails when the process
// limit is reached), only a pipe. One watch at a time.

#include "platform/files/UniqueFd.h"

#include <glib.h>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

class SignalWatch {
public:
    using Handler = std::function<void(int signal)>;

    SignalWatch(std::initializer_list<int> signals, Handler handler);
    // Puts back the signals' earlier dispositions.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    static gboolean Dispatch(gint fd, GIOCondition condition, gpointer self);

    Handler m_handler;
    std::vector<std::pair<int, struct sigaction>> m_previous;
    UniqueFd m_read;
    UniqueFd m_write;
    guint m_source = 0;
};
