#pragma once
// Running the default main context from a test until something has happened.

#include <glib.h>

#include <chrono>
#include <functional>

// Dispatches events until done() holds; false when the limit passes first. Sleeps only
// when nothing was ready, so a busy loop is served at full speed.
inline bool IterateUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

// Serves the loop for a while, for what has no event to wait for (layout, redraws).
inline void Settle(std::chrono::milliseconds time = std::chrono::milliseconds(300))
{
    IterateUntil([] { return false; }, time);
}
